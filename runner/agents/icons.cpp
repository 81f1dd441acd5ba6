#include "runner/agents/icons.h"

#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fmt/format.h>

#include "base/shared_lib.h"
#include "base/utf8.h"
#include "base/ascii.h"

namespace runner::agents::icons {

namespace {

// libxml2 (and ICU behind it) is loaded at the first custom icon, not with
// every daemon: most runs never see one (2.1 MiB of idle resident memory).
struct XmlLib {
  decltype(&::xmlInitParser) init_parser;
  decltype(&::xmlReadMemory) read_memory;
  decltype(&::xmlDocGetRootElement) root_element;
  decltype(&::xmlNodeListGetString) list_string;
  decltype(&::xmlFreeDoc) free_doc;
  xmlFreeFunc* free_fn;  // `xmlFree` is a variable of the library's
};

const XmlLib* xml_lib() {
  static const XmlLib* lib = [] () -> const XmlLib* {
    static XmlLib l{};
    std::string why = base::load_library(
        "libxml2.so.2",
        {base::slot("xmlInitParser", l.init_parser), base::slot("xmlReadMemory", l.read_memory),
         base::slot("xmlDocGetRootElement", l.root_element), base::slot("xmlNodeListGetString", l.list_string),
         base::slot("xmlFreeDoc", l.free_doc), {"xmlFree", reinterpret_cast<void**>(&l.free_fn)}});
    if (!why.empty()) return nullptr;
    l.init_parser();
    return &l;
  }();
  return lib;
}

// One badge per agent: a rounded square in the vendor's colour with a letter.
#define TAVIK_ICON(bg, letter)                                                                             \
  "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"24\" height=\"24\">"            \
  "<rect width=\"24\" height=\"24\" rx=\"6\" fill=\"" bg "\"/>"                                            \
  "<text x=\"12\" y=\"16.5\" text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"13\" "          \
  "font-weight=\"700\" fill=\"#ffffff\">" letter "</text></svg>"

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kBuiltin{{
    {"claude", TAVIK_ICON("#d97757", "C")},
    {"codex", TAVIK_ICON("#111111", "X")},
    {"gemini", TAVIK_ICON("#4285f4", "G")},
    {"antigravity", TAVIK_ICON("#34a853", "A")},
    {"kiro", TAVIK_ICON("#7b3ff2", "K")},
    {"opencode", TAVIK_ICON("#2b2b2b", "O")},
    {"kimi", TAVIK_ICON("#1a73e8", "K")},
    {"grok", TAVIK_ICON("#000000", "G")},
    {"droid", TAVIK_ICON("#ef6c00", "D")},
    {"openclaw", TAVIK_ICON("#e53935", "C")},
    {"hermes", TAVIK_ICON("#6d4c41", "H")},
    {"omp", TAVIK_ICON("#00897b", "M")},
    {"cursor", TAVIK_ICON("#222222", "U")},
    {"pi", TAVIK_ICON("#5e35b1", "P")},
}};

#undef TAVIK_ICON

// What an icon may be made of: shapes, text, paint servers, clipping and a
// few filters. Everything else (script, style, foreignObject, a, use,
// animation, ...) is refused, whatever its case.
constexpr std::string_view kElements[] = {
    "svg",     "g",       "defs",     "title",          "desc",           "path",    "rect",
    "circle",  "ellipse", "line",     "polyline",       "polygon",        "text",    "tspan",
    "image",   "lineargradient",      "radialgradient", "stop",           "clippath", "mask",
    "symbol",  "filter",  "fegaussianblur",             "feoffset",       "feblend", "feflood",
    "fecomposite",        "femerge",  "femergenode",    "fecolormatrix",  "fedropshadow"};

constexpr std::string_view kAttributes[] = {
    "id", "class", "viewbox", "width", "height", "x", "y", "x1", "y1", "x2", "y2", "cx", "cy", "r", "rx", "ry",
    "fx", "fy", "d", "points", "fill", "fill-opacity", "fill-rule", "stroke", "stroke-width", "stroke-linecap",
    "stroke-linejoin", "stroke-miterlimit", "stroke-dasharray", "stroke-dashoffset", "stroke-opacity", "opacity",
    "transform", "font-family", "font-size", "font-weight", "font-style", "text-anchor", "dominant-baseline",
    "alignment-baseline", "letter-spacing", "dx", "dy", "rotate", "textlength", "lengthadjust", "offset",
    "stop-color", "stop-opacity", "gradientunits", "gradienttransform", "spreadmethod", "clip-path",
    "clip-rule", "clippathunits", "mask", "maskunits", "maskcontentunits", "filter", "filterunits",
    "primitiveunits", "stddeviation", "in", "in2", "result", "mode", "operator", "k1", "k2", "k3", "k4",
    "values", "type", "flood-color", "flood-opacity", "color", "display", "visibility", "preserveaspectratio",
    "version", "href", "xml:space", "shape-rendering", "paint-order", "vector-effect"};


template <std::size_t N>
bool listed(const std::string_view (&list)[N], const std::string& name) {
  for (auto n : list)
    if (n == name) return true;
  return false;
}

// A reference may only point into the icon itself or be an embedded image.
bool local_reference(std::string_view v) {
  v = base::utf8::trim(v);
  return v.starts_with("#") || base::ascii::lower(v.substr(0, 11)) == "data:image/";
}

// Every `url(` in a value names a fragment of the icon.
bool urls_local(std::string_view v) {
  std::string l = base::ascii::lower(v);
  for (std::size_t at = l.find("url("); at != std::string::npos; at = l.find("url(", at + 4)) {
    std::size_t i = at + 4;
    while (i < l.size() && (l[i] == ' ' || l[i] == '\'' || l[i] == '"' || l[i] == '\t')) ++i;
    if (i >= l.size() || l[i] != '#') return false;
  }
  return true;
}

bool attribute_ok(xmlAttr* a) {
  std::string name = base::ascii::lower(reinterpret_cast<const char*>(a->name));
  // Only xlink:href and xml:space come with a prefix.
  if (a->ns && a->ns->prefix) {
    std::string prefix = base::ascii::lower(reinterpret_cast<const char*>(a->ns->prefix));
    if (prefix == "xml") name = "xml:" + name;
    else if (prefix != "xlink" || name != "href") return false;
  }
  if (!listed(kAttributes, name)) return false;
  const XmlLib& xml = *xml_lib();
  xmlChar* raw = xml.list_string(a->doc, a->children, 1);
  std::string value = raw ? reinterpret_cast<const char*>(raw) : "";
  if (raw) (*xml.free_fn)(raw);
  if (name == "href") return local_reference(value);
  return urls_local(value);
}

// Walks the tree without recursion; false at the first node off the lists.
bool tree_ok(xmlNode* root) {
  std::vector<xmlNode*> todo{root};
  while (!todo.empty()) {
    xmlNode* n = todo.back();
    todo.pop_back();
    switch (n->type) {
      case XML_ELEMENT_NODE: {
        if (!listed(kElements, base::ascii::lower(reinterpret_cast<const char*>(n->name)))) return false;
        for (xmlAttr* a = n->properties; a; a = a->next)
          if (!attribute_ok(a)) return false;
        for (xmlNode* c = n->children; c; c = c->next) todo.push_back(c);
        break;
      }
      case XML_TEXT_NODE:
        break;
      case XML_COMMENT_NODE: {
        // An HTML reader may end a comment where XML does not.
        std::string_view t = n->content ? reinterpret_cast<const char*>(n->content) : "";
        if (t.find('<') != t.npos || t.find('>') != t.npos) return false;
        break;
      }
      default:  // CDATA, entities, processing instructions
        return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string_view> builtin(std::string_view id) {
  for (const auto& [k, v] : kBuiltin)
    if (k == id) return v;
  return std::nullopt;
}

bool acceptable(std::string_view markup) {
  std::string_view v = base::utf8::trim(markup);
  if (v.size() < 4 || v.size() > kMaxCustomIcon) return false;
  const XmlLib* xml = xml_lib();
  if (!xml) return false;  // no parser: no custom icon is taken on trust
  // No network, no DTD, no entity expansion; libxml2 bounds the depth itself.
  xmlDoc* doc = xml->read_memory(v.data(), static_cast<int>(v.size()), "icon.svg", nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return false;
  bool ok = !doc->intSubset && !doc->extSubset;
  xmlNode* root = xml->root_element(doc);
  ok = ok && root && base::ascii::lower(reinterpret_cast<const char*>(root->name)) == "svg";
  // Nothing beside the root but comments.
  for (xmlNode* n = doc->children; ok && n; n = n->next)
    if (n != root && n->type != XML_COMMENT_NODE) ok = false;
  ok = ok && tree_ok(root);
  xml->free_doc(doc);
  return ok;
}

std::optional<std::string> for_agent(std::string_view id, const std::optional<std::string>& custom) {
  auto fallback = [&]() -> std::optional<std::string> {
    if (auto b = builtin(id)) return std::string(*b);
    return std::nullopt;
  };
  if (!custom) return fallback();
  std::string_view t = base::utf8::trim(*custom);
  if (t.empty()) return fallback();
  if (acceptable(t)) return std::string(t);
  std::string line = fmt::format(
      "custom agent `{}`: icon ignored (it must be plain SVG markup under {} bytes, with no scripts, event "
      "handlers, external references or foreignObject)\n",
      id, kMaxCustomIcon);
  std::fputs(line.c_str(), stderr);
  return fallback();
}

}  // namespace runner::agents::icons
