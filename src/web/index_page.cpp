#include "web/index_page.hpp"

// mustache.hpp includes <iostream> without using it; that include alone
// would construct the standard streams and the global locale at every
// start of the program. The template renders through string streams only.
#define _GLIBCXX_IOSTREAM 1
#include <kainjow/mustache.hpp>
#undef _GLIBCXX_IOSTREAM

#include <functional>
#include <vector>

#include "common/ipv4.hpp"
#include "web/build_info.hpp"
#include "web/escape_html.hpp"
#include "web/static_files.hpp"

namespace pellory {

namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;

// Parsed once; only the main thread renders.
mustache& page_template() {
  static mustache parsed = [] {
    mustache page{std::string{index_page_template()}};
    page.set_custom_escape([](const std::string& text) { return escape_html(text); });
    return page;
  }();
  return parsed;
}

data page_values(const IndexPage& page) {
  data values;
  values["version"] = data{std::string{page.version}};
  values["icon_host"] = data{std::string{ICON_HOST}};
  values["icon_version"] = data{std::string{ICON_VERSION}};
  values["reload_period_ms"] = data{std::to_string(page.reload_period_ms)};
  values["heartbeat_period_ms"] = data{std::to_string(page.heartbeat_period_ms)};
  values["has_msg"] = data{page.msg.has_value()};
  values["msg"] = data{page.msg.value_or("")};
  values["msg_type"] = data{page.msg_type};
  values["scanning"] = data{page.scanning};
  values["no_devices"] = data{!page.scanning && page.hosts.empty()};
  values["has_errors"] = data{!page.errors.empty()};
  data errors{data::type::list};
  for (const std::string& error : page.errors) errors.push_back(data{error});
  values["errors"] = std::move(errors);
  // One placeholder per host: the section repeats once for each, and the
  // context below gives the host's own fields.
  data hosts{data::type::list};
  for (std::size_t i = 0; i < page.hosts.size(); ++i) hosts.push_back(data{true});
  values["hosts"] = std::move(hosts);
  return values;
}

// Looks the template's names up in the page's values, and while the hosts
// section is on a host, "hostname" and "ip" in that host. Building one
// kainjow object per host would cost several times the rendering itself.
class PageContext : public kainjow::mustache::basic_context<std::string> {
 public:
  PageContext(const data& values, std::span<const Host> hosts)
      : hosts_{hosts}, placeholders_{values.get("hosts")->list_value()} {
    push(&values);
  }

  void push(const data* item) override {
    stack_.push_back(item);
    if (auto index = host_index(item)) {
      hostname_ = data{hosts_[*index].hostname};
      ip_ = data{to_string(hosts_[*index].ip)};
    }
  }

  void pop() override { stack_.pop_back(); }

  const data* get(const std::string& name) const override {
    if (name == ".") return stack_.back();
    for (auto item = stack_.rbegin(); item != stack_.rend(); ++item) {
      if (host_index(*item)) {
        if (name == "hostname") return &hostname_;
        if (name == "ip") return &ip_;
      } else if (const data* found = (*item)->get(name)) {
        return found;
      }
    }
    return nullptr;
  }

  const data* get_partial(const std::string&) const override { return nullptr; }

 private:
  // std::less orders any two pointers, also those into other objects.
  std::optional<std::size_t> host_index(const data* item) const {
    std::less<const data*> before;
    if (placeholders_.empty() || before(item, &placeholders_.front()) ||
        before(&placeholders_.back(), item))
      return std::nullopt;
    return static_cast<std::size_t>(item - &placeholders_.front());
  }

  std::span<const Host> hosts_;
  const std::vector<data>& placeholders_;
  std::vector<const data*> stack_;
  data hostname_;
  data ip_;
};

// Lets kainjow write straight into the page text.
struct TextSink {
  std::string& text;
};

TextSink& operator<<(TextSink& sink, const std::string& part) {
  sink.text += part;
  return sink;
}

}  // namespace

std::string render_index_page(const IndexPage& page) {
  data values = page_values(page);
  PageContext context{values, page.hosts};
  std::string text;
  // A full entry takes about 600 bytes; growing the text step by step would
  // copy it over and over.
  text.reserve(index_page_template().size() + page.hosts.size() * 640);
  TextSink sink{text};
  page_template().render(context, sink);
  return text;
}

// A page of another origin that framed this one, invisible over a decoy,
// would take the user's clicks and typing into the dialog: the device's
// password and an update. frame-ancestors says so to current browsers,
// X-Frame-Options to those before it.
HttpAnswer index_page_answer(std::string html) {
  return HttpAnswer{200,
                    {{"Content-Type", "text/html; charset=utf-8"},
                     {"X-Frame-Options", "DENY"},
                     {"Content-Security-Policy", "frame-ancestors 'none'"}},
                    std::move(html)};
}

}  // namespace pellory
