#include "web/static_files.hpp"

#include <unordered_map>

// Defined by embedded_files.S: each file's first byte and the end after its last.
extern "C" {
extern const char pellory_bootstrap_min_css[], pellory_bootstrap_min_css_end[];
extern const char pellory_bootstrap_theme_min_css[], pellory_bootstrap_theme_min_css_end[];
extern const char pellory_admin_css[], pellory_admin_css_end[];
extern const char pellory_ajax_loader_gif[], pellory_ajax_loader_gif_end[];
extern const char pellory_jquery_min_js[], pellory_jquery_min_js_end[];
extern const char pellory_bootstrap_min_js[], pellory_bootstrap_min_js_end[];
extern const char pellory_glyphicons_eot[], pellory_glyphicons_eot_end[];
extern const char pellory_glyphicons_woff[], pellory_glyphicons_woff_end[];
extern const char pellory_glyphicons_svg[], pellory_glyphicons_svg_end[];
extern const char pellory_glyphicons_woff2[], pellory_glyphicons_woff2_end[];
extern const char pellory_glyphicons_ttf[], pellory_glyphicons_ttf_end[];
extern const char pellory_index_page_template[], pellory_index_page_template_end[];
}

namespace pellory {

namespace {

using StaticFiles = std::unordered_map<std::string_view, std::string_view>;

// Built on the first lookup; a function-local static is initialised once
// even when first used from several threads at a time.
const StaticFiles& static_files() {
  static const StaticFiles STATIC_FILES{
      {"/css/bootstrap.min.css", {pellory_bootstrap_min_css, pellory_bootstrap_min_css_end}},
      {"/css/bootstrap-theme.min.css",
       {pellory_bootstrap_theme_min_css, pellory_bootstrap_theme_min_css_end}},
      {"/css/admin.css", {pellory_admin_css, pellory_admin_css_end}},
      {"/img/ajax-loader.gif", {pellory_ajax_loader_gif, pellory_ajax_loader_gif_end}},
      {"/js/jquery-3.3.1.min.js", {pellory_jquery_min_js, pellory_jquery_min_js_end}},
      {"/js/bootstrap.min.js", {pellory_bootstrap_min_js, pellory_bootstrap_min_js_end}},
      {"/fonts/glyphicons-halflings-regular.eot", {pellory_glyphicons_eot, pellory_glyphicons_eot_end}},
      {"/fonts/glyphicons-halflings-regular.woff",
       {pellory_glyphicons_woff, pellory_glyphicons_woff_end}},
      {"/fonts/glyphicons-halflings-regular.svg", {pellory_glyphicons_svg, pellory_glyphicons_svg_end}},
      {"/fonts/glyphicons-halflings-regular.woff2",
       {pellory_glyphicons_woff2, pellory_glyphicons_woff2_end}},
      {"/fonts/glyphicons-halflings-regular.ttf", {pellory_glyphicons_ttf, pellory_glyphicons_ttf_end}},
  };
  return STATIC_FILES;
}

}  // namespace

std::optional<std::string_view> find_static_file(std::string_view path) {
  const StaticFiles& files = static_files();
  if (auto found = files.find(path); found != files.end()) return found->second;
  return std::nullopt;
}

std::string_view index_page_template() {
  return {pellory_index_page_template, pellory_index_page_template_end};
}

}  // namespace pellory
