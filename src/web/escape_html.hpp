#pragma once
// The one escape rule for every value written into the page.

#include <string>
#include <string_view>

namespace pellory {

// & < > " ' / become &amp; &lt; &gt; &quot; &#x27; &#x2f;; everything else,
// non-ASCII included, is copied as it is.
std::string escape_html(std::string_view text);

// The same, appended to out.
void append_escaped_html(std::string& out, std::string_view text);

}  // namespace pellory
