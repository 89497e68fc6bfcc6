#pragma once
// The application/x-www-form-urlencoded parser and serializer of the WHATWG
// URL Standard, shared by queries, the remote update form and the login body.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellory {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Pieces split at "&" (empty ones skipped), each at its first "="; "+" read
// as a space, percent escapes decoded, the bytes read as UTF-8 with invalid
// sequences replaced by U+FFFD.
FormPairs parse_form_urlencoded(std::string_view input);

// Appends the byte serialization of bytes: ASCII letters, digits and "*-._"
// as they are, space as "+", every other byte as "%XX" (upper-case hex).
void append_form_component(std::string& out, std::string_view bytes);

// name=value pairs joined by "&", both sides serialized.
std::string serialize_form(const FormPairs& pairs);

}  // namespace pellory
