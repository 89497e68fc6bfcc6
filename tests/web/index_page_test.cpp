#include "web/index_page.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ipv4.hpp"
#include "web/build_info.hpp"
#include "web/static_files.hpp"

namespace pellory {
namespace {

constexpr auto npos = std::string_view::npos;

const std::string HEADING = "<h3>Pellorys on your network:</h3>";
const std::string LIST = R"(<div class="list-group">)";
const std::string SCANNING_ENTRY =
    R"(<a class="list-group-item disabled" href="#" aria-disabled="true">)"
    R"(<h4 class="list-group-item-heading">Scanning... <img src="/img/ajax-loader.gif" alt=""/>)"
    "</h4></a>";
const std::string NO_DEVICES =
    R"(<div class="alert alert-warning" role="alert">No Pellorys were found on your current )"
    R"(network(s).<br>Check that the Pellory is turned on and that you are on the correct )"
    R"(network, then run the Pellory Connect app again.</div>)";
const std::string ERRORS_ALERT =
    R"(<div class="alert alert-danger" role="alert">Errors have occurred while scanning:<ul>)";
const std::string RELOAD = "setTimeout(reload, 500);";
const std::string SCAN_AGAIN = R"(<button type="submit" class="btn btn-primary">Scan again )"
                               R"(<span class="glyphicon glyphicon-refresh"></span></button>)";
const std::string DIALOG =
    R"(<div class="modal fade" id="remote-update-modal" tabindex="-1" role="dialog" )"
    R"(aria-labelledby="remote-update-modal-label">)";

Ipv4Address ip(std::string_view text) { return parse_dotted_decimal(text).value(); }

// The first name contains characters that must be escaped, the second none. The expected entries
// follow this order.
const std::vector<Host> HOSTS = {{"a/b<c>", ip("10.0.0.7")}, {"box-2", ip("192.168.1.20")}};

// The spans own nothing, so the hosts and errors a caller passes must outlive the rendering of the
// page.
IndexPage page_of(bool scanning, std::span<const Host> hosts = {},
                  std::span<const std::string> errors = {}) {
  return {.version = BUILD_VERSION,
          .hosts = hosts,
          .errors = errors,
          .msg = std::nullopt,
          .msg_type = "info",
          .scanning = scanning};
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The part must not be empty,
// or the search would resume at the same place for ever.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != npos; at = text.find(part, at + part.size()))
    ++found;
  return found;
}

// Each part must come after the end of the one before it.
::testing::AssertionResult in_order(std::string_view text, const std::vector<std::string>& parts) {
  std::size_t from = 0;
  for (const std::string& part : parts) {
    const std::size_t at = text.find(part, from);
    if (at == npos) return ::testing::AssertionFailure() << "not found in this order: " << part;
    // Moving past the match makes a part that is listed twice require two separate occurrences.
    from = at + part.size();
  }
  return ::testing::AssertionSuccess();
}

std::string_view trimmed_end(std::string_view text) {
  // If the text is nothing but whitespace, find_last_not_of returns npos, and adding 1 wraps to 0,
  // which gives an empty view.
  return text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
}

// Checks both ends of the page and that no template tag is left in it. A page whose values contain
// double braces would fail here even when rendered correctly.
void expect_whole_document(std::string_view page) {
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
  std::string_view rest = trimmed_end(page);
  // This has to be an ASSERT: the suffix removed below must exist. It leaves only this helper, so
  // the calling test goes on. The min keeps the start of the quoted tail from wrapping on a page
  // shorter than 40 characters.
  ASSERT_TRUE(rest.ends_with("</html>"))
      << rest.substr(rest.size() - std::min<std::size_t>(rest.size(), 40));
  rest.remove_suffix(std::string_view{"</html>"}.size());
  EXPECT_TRUE(trimmed_end(rest).ends_with("</body>"));
  EXPECT_EQ(page.find("{{"), npos);
  EXPECT_EQ(page.find("}}"), npos);
}

std::string disabled_entry(std::string_view escaped_name) {
  return fmt::format(R"(<a class="list-group-item disabled" href="#" aria-disabled="true">)"
                     R"(<h4 class="list-group-item-heading" dir="auto">{}</h4></a>)",
                     escaped_name);
}

std::vector<std::string> full_entry(std::string_view escaped_name, std::string_view address) {
  return {
      fmt::format(
          R"(<div class="list-group-item"><h4 class="list-group-item-heading" dir="auto">{}</h4>)",
          escaped_name),
      fmt::format(R"(<a class="button btn btn-primary" type="button" href="http://{}" )"
                  R"(target="_blank">Go <span class="glyphicon glyphicon-arrow-right"></span></a>)",
                  address),
      fmt::format(R"(<button class="btn btn-primary" data-toggle="modal" )"
                  R"(data-target="#remote-update-modal" data-hostname="{}" data-ip="{}" )"
                  R"(type="button">Remote update <span class="glyphicon glyphicon-wrench"></span>)"
                  "</button>",
                  escaped_name, address),
  };
}

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

//---------------------------------------------------------------------------

TEST(RenderIndexPage, WritesTheFormOfTheScanState) {
  struct Form {
    std::string name;
    bool scanning;
    std::span<const Host> hosts;
    std::vector<std::string> before_errors;  // the device area, in order
    std::vector<std::string> after_errors;   // "Scan again" and the scripts, in order
    std::vector<std::string> absent;
  };
  const std::vector<std::string> reloads = {RELOAD, RELOAD};
  const std::vector<std::string> finished_end = {
      R"(<form action="/scan" method="post">)",
      SCAN_AGAIN,
      DIALOG,
      R"(<span aria-hidden="true">&times;</span>)",
      R"(<form id="remote-update-form" method="post" action="/remote_update">)",
      R"(name="hostname")",
      R"(name="ip")",
      R"(name="user" placeholder="Username" aria-label="Username" autocomplete="username")",
      R"(name="password" placeholder="Password" aria-label="Password" )"
      R"(autocomplete="current-password")",
      R"(<button type="submit" class="btn btn-primary" form="remote-update-form">)"
      "Start remote update</button>",
      R"(<script type="text/javascript">)",
      R"($.ajax({ url: "/heartbeat", method: "GET", async: true }))",
      "setTimeout(heartbeat, 1000);",
      R"(alert("Idle timeout, please re-run the pellory connect tool");)",
  };
  const std::vector<std::string> not_while_scanning = {
      "alert-warning", "Scan again",          "remote-update-modal", "heartbeat",
      "<button",       R"(href="http://10.)", "data-hostname",       "data-ip",
  };
  const std::vector<Form> forms = {
      {"scanning, no hosts",
       true,
       {},
       {HEADING, LIST, SCANNING_ENTRY},
       reloads,
       not_while_scanning},
      {"scanning, hosts",
       true,
       HOSTS,
       {HEADING, LIST, disabled_entry("a&#x2f;b&lt;c&gt;"), disabled_entry("box-2"),
        SCANNING_ENTRY},
       reloads,
       not_while_scanning},
      {"finished, hosts",
       false,
       HOSTS,
       joined(joined({HEADING, LIST}, full_entry("a&#x2f;b&lt;c&gt;", "10.0.0.7")),
              full_entry("box-2", "192.168.1.20")),
       finished_end,
       {"Scanning... ", "ajax-loader.gif", "list-group-item disabled", "reload", "alert-warning"}},
      {"finished, no hosts",
       false,
       {},
       {NO_DEVICES},
       finished_end,
       {"Pellorys on your network:", R"(class="list-group)", "Scanning... ", "reload"}},
  };
  const std::vector<std::string> errors = {"can't reach 10.0.0.0/24", "b<"};
  const std::vector<std::string> errors_alert = {
      ERRORS_ALERT, R"(<li dir="auto">can&#x27;t reach 10.0.0.0&#x2f;24</li>)",
      R"(<li dir="auto">b&lt;</li>)", "</ul></div>"};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string page = render_index_page(page_of(form.scanning, form.hosts));
    expect_whole_document(page);
    EXPECT_TRUE(in_order(page, joined(form.before_errors, form.after_errors)));
    EXPECT_EQ(page.find("alert-danger"), npos);
    for (const std::string& part : form.absent) EXPECT_EQ(page.find(part), npos) << part;

    const std::string with_errors = render_index_page(page_of(form.scanning, form.hosts, errors));
    expect_whole_document(with_errors);
    EXPECT_TRUE(
        in_order(with_errors, joined(joined(form.before_errors, errors_alert), form.after_errors)));
    EXPECT_EQ(count(with_errors, "Errors have occurred"), 1u);
  }
}

TEST(RenderIndexPage, ShowsTheMessageAsAnAlertOfItsType) {
  struct Case {
    std::optional<std::string> msg;
    std::string msg_type;
    std::optional<std::string> alert;
  };
  const Case cases[] = {
      {"hello", "success",
       R"(<div class="alert alert-success" role="alert" dir="auto">hello</div>)"},
      {"x", "primary", R"(<div class="alert alert-primary" role="alert" dir="auto">x</div>)"},
      {"", "info", R"(<div class="alert alert-info" role="alert" dir="auto"></div>)"},
      {"x", "", R"(<div class="alert alert-" role="alert" dir="auto">x</div>)"},
      {"<b>hi</b>", "danger",
       R"(<div class="alert alert-danger" role="alert" dir="auto">)"
       R"(&lt;b&gt;hi&lt;&#x2f;b&gt;</div>)"},
      {"\xC3\xA9 &msg-type=success", "a\" b",
       R"(<div class="alert alert-a&quot; b" role="alert" dir="auto">)"
       "\xC3\xA9"
       R"( &amp;msg-type=success</div>)"},
      {std::nullopt, "success", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.msg) + " / " + c.msg_type);
    IndexPage page = page_of(true);
    page.msg = c.msg;
    page.msg_type = c.msg_type;
    const std::string text = render_index_page(page);
    // Nothing else in a scan without hosts or errors is an alert.
    EXPECT_EQ(count(text, R"(role="alert")"), c.alert ? 1u : 0u);
    if (c.alert) {
      EXPECT_TRUE(in_order(text, {R"(<div class="container">)", *c.alert, HEADING}));
    }
  }
}

TEST(RenderIndexPage, HeadHasItsElementsInOrderBeforeTheBody) {
  const std::string page = render_index_page(page_of(false));
  const std::size_t body = page.find("<body>");
  ASSERT_NE(body, npos);
  // Cutting the page at the body tag keeps a match further down from standing in for a missing
  // head element. The view points into page, which must stay alive.
  const std::string_view head = std::string_view{page}.substr(0, body);
  const std::string icons = "http://" + std::string{ICON_HOST} + "/favicons/";
  const std::string version = "?v=" + std::string{ICON_VERSION};
  EXPECT_TRUE(in_order(
      head,
      {
          "<!DOCTYPE html>",
          R"(<html lang="en">)",
          R"(<meta charset="utf-8">)",
          R"(<meta http-equiv="X-UA-Compatible" content="IE=edge">)",
          R"(<meta name="viewport" content="width=device-width, initial-scale=1">)",
          "<!-- The above 3 meta tags *must* come first in the head; any other head content must "
          "come *after* these tags -->",
          R"(<meta name="description" content="">)",
          R"(<meta name="author" content="">)",
          R"(<meta name="msapplication-TileImage" content=")" + icons + R"(mstile-144x144.png">)",
          R"(<meta name="msapplication-config" content=")" + icons + "browserconfig.xml" + version +
              R"(">)",
          R"(<link rel="apple-touch-icon" sizes="180x180" href=")" + icons +
              "apple-touch-icon.png" + version + R"(">)",
          R"(<link rel="icon" type="image/png" href=")" + icons + "favicon-32x32.png" + version +
              R"(" sizes="32x32">)",
          R"(<link rel="icon" type="image/png" href=")" + icons + "favicon-16x16.png" + version +
              R"(" sizes="16x16">)",
          R"(<link rel="manifest" href=")" + icons + "manifest.json" + version + R"(">)",
          R"(<link rel="mask-icon" href=")" + icons + "safari-pinned-tab.svg" + version +
              R"(" color="#4a3587">)",
          R"(<link rel="shortcut icon" href=")" + icons + "favicon.ico" + version + R"(">)",
          R"(<meta name="apple-mobile-web-app-title" content="Pellory Connect">)",
          R"(<meta name="application-name" content="Pellory Connect">)",
          "<title>Pellory Connect</title>",
          R"(<link rel="stylesheet" href="/css/bootstrap.min.css">)",
          R"(<link rel="stylesheet" href="/css/bootstrap-theme.min.css">)",
          R"(<link rel="stylesheet" href="/css/admin.css">)",
          R"(<script src="/js/jquery-3.3.1.min.js"></script>)",
          R"(<script src="/js/bootstrap.min.js"></script>)",
      }));
  // The first meta tag of any kind has to be the charset one; the ordered list above would accept
  // another in front of it.
  EXPECT_EQ(head.find("<meta"), head.find(R"(<meta charset="utf-8">)"));
  // Eight icon addresses but seven version queries: the tile image is the one linked without a
  // version.
  EXPECT_EQ(count(head, icons), 8u);
  EXPECT_EQ(count(head, "?v="), 7u);
  // HTML allows the head tags to be omitted, and the page does so; the body tag is the boundary
  // the search above relies on.
  EXPECT_EQ(page.find("<head"), npos);
  EXPECT_EQ(page.find("</head>"), npos);
}

TEST(RenderIndexPage, VersionKeepsItsLineFeedBeforeTheLinkEnds) {
  // Without a line feed at the end of the constant, the next check would pass without showing that
  // the renderer keeps it.
  ASSERT_TRUE(BUILD_VERSION.ends_with('\n'));
  const std::string page = render_index_page(page_of(true));
  EXPECT_NE(page.find("<li><a>Version: " + std::string{BUILD_VERSION} + "</a></li>"), npos);
}

// Every {{name}} of the template with the literal text beside it on its
// line, up to the neighbouring tags.
struct Slot {
  std::string name;
  std::string before;
  std::string after;
};

// Takes the text on either side of a tag up to the line's end or the next tag. The line
// <b>{{x}}-{{y}}</b> gives x between "<b>" and "-", and y between "-" and "</b>".
std::vector<Slot> template_slots(std::string_view text) {
  std::vector<Slot> slots;
  for (std::size_t open = text.find("{{"); open != npos; open = text.find("{{", open + 2)) {
    const std::size_t close = text.find("}}", open);
    std::string name{text.substr(open + 2, close - open - 2)};
    // Sections and comments write no value of their own.
    if (name.empty() || std::string_view{"#^/!"}.find(name.front()) != npos) continue;
    // On the first line rfind returns npos, and adding 1 wraps to 0, the start of the text.
    const std::size_t line_start = text.rfind('\n', open) + 1;
    // Section tags get no slot of their own but still bound the text here, since they do not
    // appear in the rendered page.
    const std::size_t previous_tag = text.rfind("}}", open);
    const std::size_t from =
        previous_tag == npos ? line_start : std::max(line_start, previous_tag + 2);
    // On a last line without further tags both searches give npos, and substr then stops at the
    // end of the text.
    const std::size_t to = std::min(text.find('\n', close), text.find("{{", close));
    slots.push_back({std::move(name), std::string{text.substr(from, open - from)},
                     std::string{text.substr(close + 2, to - close - 2)}});
  }
  return slots;
}

TEST(RenderIndexPage, FillsEveryNameOfTheTemplateWithItsEscapedValue) {
  // The values differ from one another, so a name filled from the wrong field would not match.
  // Several contain a character that must be escaped.
  const Host hosts[] = {{"it's", ip("192.168.1.20")}};
  const std::string errors[] = {"e\"1"};
  IndexPage page{.version = "v<1>\n",
                 .reload_period_ms = 1234,
                 .heartbeat_period_ms = 5678,
                 .hosts = hosts,
                 .errors = errors,
                 .msg = "m&m",
                 .msg_type = "warning",
                 .scanning = true};
  const std::string scanning = render_index_page(page);
  page.scanning = false;
  // The states are joined because neither page uses every name: the reload period appears only
  // during a scan, the heartbeat period only afterwards.
  const std::string pages = scanning + render_index_page(page);
  // Maps each template name to the text expected in the page, already escaped. The name "." stands
  // for the current error in the list.
  const std::map<std::string, std::string> values = {
      {"version", "v&lt;1&gt;\n"},
      {"icon_host", std::string{ICON_HOST}},
      {"icon_version", std::string{ICON_VERSION}},
      {"reload_period_ms", "1234"},
      {"heartbeat_period_ms", "5678"},
      {"msg", "m&amp;m"},
      {"msg_type", "warning"},
      {"hostname", "it&#x27;s"},
      {"ip", "192.168.1.20"},
      {".", "e&quot;1"},
  };
  const std::vector<Slot> slots = template_slots(index_page_template());
  // With no slots the loop below would check nothing and the test would pass.
  ASSERT_FALSE(slots.empty());
  for (const Slot& slot : slots) {
    SCOPED_TRACE("{{" + slot.name + "}} between " + slot.before + " and " + slot.after);
    const auto value = values.find(slot.name);
    // A name newly added to the template stops the test here until it gets a value in the map; the
    // ASSERT also protects the dereference below.
    ASSERT_NE(value, values.end()) << "a name this test does not know";
    EXPECT_NE(pages.find(slot.before + value->second + slot.after), npos);
  }
  EXPECT_EQ(count(scanning, "setTimeout(reload, 1234);"), 2u);
  // A slot is accepted if its text occurs anywhere in either page, so these look for the gaps an
  // empty host, alert type or icon version would leave.
  EXPECT_EQ(pages.find(R"(href="http://")"), npos);
  EXPECT_EQ(pages.find(R"(class="alert alert-")"), npos);
  EXPECT_EQ(pages.find(R"(?v=")"), npos);
}

// Values are written as text: a name that looks like a tag stays that text,
// and the template's own character references are not escaped again.
TEST(RenderIndexPage, WritesValuesAsTextOnly) {
  const Host hosts[] = {{"{{version}}", ip("10.0.0.1")}};
  IndexPage page = page_of(false, hosts);
  page.msg = "{{#scanning}}x{{/scanning}}";
  const std::string text = render_index_page(page);
  EXPECT_NE(text.find(R"(<h4 class="list-group-item-heading" dir="auto">{{version}}</h4>)"), npos);
  EXPECT_NE(text.find(R"(data-hostname="{{version}}")"), npos);
  EXPECT_EQ(count(text, BUILD_VERSION), 1u);
  EXPECT_NE(text.find(R"(role="alert" dir="auto">{{#scanning}}x{{&#x2f;scanning}}</div>)"), npos);
  EXPECT_NE(text.find(R"(<span aria-hidden="true">&times;</span>)"), npos);
  EXPECT_EQ(text.find("&amp;"), npos);
}

}  // namespace
}  // namespace pellory
