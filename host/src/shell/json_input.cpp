// The depth limit subclasses nlohmann's own DOM builder, detail::json_sax_dom_parser,
// which is not public API (written against 3.11.2): sax_parse stops at the first level
// past the limit, and values are built exactly as json::parse builds them, with no
// builder of our own to keep in step. The public parser callback could only discard a
// too-deep value and would read on to the end. A release that renames the class or
// changes its template parameters, constructor or event signatures breaks the build
// here; one that opened levels through other calls than start_object/start_array would
// lift the limit silently, which request_bounds_test's deep texts catch. The way out is
// a whole json_sax<json> of our own.
#include "shell/json_input.hpp"

#include "shell/text.hpp"

namespace drevanto::shell {

namespace {

using nlohmann::json;

// The library's own DOM builder, refusing to open a level past the limit.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit BoundedDomParser(json& root) : json_sax_dom_parser(root, false) {}

  bool start_object(std::size_t elements) { return enter() && json_sax_dom_parser::start_object(elements); }
  bool start_array(std::size_t elements) { return enter() && json_sax_dom_parser::start_array(elements); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool enter() {
    if (++depth_ <= max_json_depth) return true;
    too_deep_ = true;
    return false;
  }

  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

BoundedJson parse_bounded_json(std::string_view text) {
  json root;
  BoundedDomParser parser(root);
  const bool parsed = json::sax_parse(text.begin(), text.end(), &parser, json::input_format_t::json, true);
  if (parser.too_deep()) return {std::nullopt, true};
  if (!parsed || parser.is_errored()) return {};
  return {std::move(root), false};
}

std::string too_deep_text(std::string_view what) {
  std::string text(what);
  return text.append(" nests arrays and objects deeper than ").append(std::to_string(max_json_depth)).append(" levels");
}

std::string echo_excerpt(std::string_view text) {
  const bool cut = text.size() > max_echo_bytes;
  if (cut) {
    // Back to the start of the character the limit falls in.
    std::size_t end = max_echo_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  return cut ? printable(text) + "..." : printable(text);
}

}  // namespace drevanto::shell
