#include "internal/config/yaml_tree.h"

#include "internal/sys/text.h"

#include <fmt/format.h>
#include <libfyaml.h>

#include <map>
#include <memory>
#include <set>

namespace fenlo::config {
namespace {

struct diagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct parserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// Owns one event and hands it back to its parser.
class eventHolder {
 public:
  eventHolder(fy_parser* p, fy_event* e) : parser_(p), event_(e) {}
  eventHolder(const eventHolder&) = delete;
  eventHolder& operator=(const eventHolder&) = delete;
  ~eventHolder() {
    if (event_ != nullptr) fy_parser_event_free(parser_, event_);
  }
  fy_event* get() const { return event_; }

 private:
  fy_parser* parser_;
  fy_event* event_;
};

std::string tokenText(fy_token* token) {
  if (token == nullptr) return {};
  size_t len = 0;
  const char* text = fy_token_get_text(token, &len);
  return text == nullptr ? std::string() : std::string(text, len);
}

// A scalar's value through the chunk iterator: fy_token_get_text caches
// unescaped text in the token, and libfyaml 0.7 never frees that cache for
// long quoted scalars.
std::string scalarText(fy_token* token) {
  std::string out;
  if (token == nullptr) return out;
  fy_token_iter* iter = fy_token_iter_create(token);
  if (iter == nullptr) return out;
  int err = 0;
  for (const fy_iter_chunk* chunk = nullptr; (chunk = fy_token_iter_chunk_next(iter, chunk, &err)) != nullptr;) {
    out.append(chunk->str, chunk->len);
  }
  fy_token_iter_destroy(iter);
  return out;
}

yamlStyle scalarStyle(fy_token* token) {
  switch (fy_token_scalar_style(token)) {
    case FYSS_SINGLE_QUOTED: return yamlStyle::kSingleQuoted;
    case FYSS_DOUBLE_QUOTED: return yamlStyle::kDoubleQuoted;
    case FYSS_LITERAL: return yamlStyle::kLiteral;
    case FYSS_FOLDED: return yamlStyle::kFolded;
    default: return yamlStyle::kPlain;
  }
}

void placeAt(yamlNode& node, const fy_mark* start, const fy_mark* end) {
  node.begin = start->input_pos;
  node.end = end != nullptr ? end->input_pos : start->input_pos;
  node.line = start->line + 1;
  node.column = start->column + 1;
}

// Widens a token's range to the quotes or '*' that libfyaml leaves outside it.
void widen(yamlNode& node, std::string_view text, char open, char close) {
  if (node.begin > 0 && text[node.begin - 1] == open) {
    --node.begin;
    --node.column;
  }
  if (close != 0 && node.end < text.size() && text[node.end] == close) ++node.end;
}

// The parser's first error; for the few failures libfyaml reports without
// a diagnostic, the place where reading stopped.
sys::Error syntaxError(fy_diag* diag, int line, int column) {
  void* iter = nullptr;
  if (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter)) {
    return sys::Error(fmt::format("yaml: line {}, column {}: {}", e->line, e->column, e->msg ? e->msg : "invalid YAML"),
                      ErrYAMLSyntax);
  }
  return sys::Error(fmt::format("yaml: line {}, column {}: invalid YAML", line, column), ErrYAMLSyntax);
}

sys::Error nodeError(const yamlNode& node, const std::string& what) {
  return sys::Error(fmt::format("yaml: line {}, column {}: {}", node.line, node.column, what), ErrYAMLSyntax);
}

class treeBuilder {
 public:
  explicit treeBuilder(std::string_view text) : text_(text) {}

  sys::Status add(fy_event* e) {
    if (const fy_mark* end = fy_event_end_mark(e)) {
      line_ = end->line + 1;
      column_ = end->column + 1;
    }
    switch (e->type) {
      case FYET_DOCUMENT_START: onDocumentStart(e->document_start); break;
      case FYET_SCALAR: onScalar(e->scalar); break;
      case FYET_ALIAS: return onAlias(e);
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START:
        // A configuration is a few levels deep; thousands of levels only
        // cost memory out of all proportion.
        if (++depth_ > kMaxYAMLDepth) {
          return sys::Error(fmt::format("yaml: line {}, column {}: nested deeper than {} levels", line_, column_,
                                        kMaxYAMLDepth),
                            ErrYAMLSyntax);
        }
        e->type == FYET_MAPPING_START ? onMappingStart(e) : onSequenceStart(e);
        break;
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END:
        --depth_;
        onCollectionEnd(e);
        break;
      default: break;  // stream start and end, document end
    }
    return sys::Ok();
  }

  yamlTree take() { return std::move(tree_); }
  static constexpr int kMaxYAMLDepth = 64;
  [[nodiscard]] int line() const { return line_; }
  [[nodiscard]] int column() const { return column_; }

 private:
  void onDocumentStart(const fy_event_document_start_data& start) {
    yamlDocument doc;
    if (!start.implicit && start.document_start != nullptr) {
      doc.markerEnd = fy_token_end_mark(start.document_start)->input_pos;
    }
    tree_.documents.push_back(doc);
  }

  void onScalar(const fy_event_scalar_data& scalar) {
    yamlNode node;
    fy_token* value = scalar.value;
    node.text = scalarText(value);
    node.style = scalarStyle(value);
    node.tag = tokenText(scalar.tag);
    const fy_mark* start = value != nullptr ? fy_token_start_mark(value) : nullptr;
    if (start == nullptr) {
      // `key:` followed by nothing has no token to place; it sits where the
      // node before it ended.
      node.empty = true;
      node.begin = node.end = lastEnd_;
    } else {
      placeScalar(node, start, fy_token_end_mark(value));
    }
    place(std::move(node), scalar.anchor);
  }

  // The source range of a scalar that has characters.
  void placeScalar(yamlNode& node, const fy_mark* start, const fy_mark* end) const {
    placeAt(node, start, end);
    if (node.style == yamlStyle::kDoubleQuoted) widen(node, text_, '"', '"');
    if (node.style == yamlStyle::kSingleQuoted) widen(node, text_, '\'', '\'');
    // A block scalar's range runs over the blank lines after it; stop at its
    // last character so what follows is never part of it.
    if (node.style == yamlStyle::kLiteral || node.style == yamlStyle::kFolded) {
      while (node.end > node.begin && std::string_view("\r\n ").find(text_[node.end - 1]) != std::string_view::npos) {
        --node.end;
      }
    }
  }

  sys::Status onAlias(fy_event* e) {
    yamlNode node;
    node.kind = yamlKind::kAlias;
    node.text = tokenText(e->alias.anchor);
    placeAt(node, fy_event_start_mark(e), fy_event_end_mark(e));
    widen(node, text_, '*', 0);
    auto found = anchors_.find(node.text);
    if (found == anchors_.end()) return nodeError(node, fmt::format("unknown anchor \"{}\"", node.text));
    if (!complete_[static_cast<size_t>(found->second)]) {
      return nodeError(node, fmt::format("anchor \"{}\" is used inside itself", node.text));
    }
    node.alias = found->second;
    place(std::move(node), nullptr);
    return sys::Ok();
  }

  void onMappingStart(fy_event* e) {
    openCollection(e, yamlKind::kMapping, e->mapping_start.tag, e->mapping_start.anchor);
  }

  void onSequenceStart(fy_event* e) {
    openCollection(e, yamlKind::kSequence, e->sequence_start.tag, e->sequence_start.anchor);
  }

  void openCollection(fy_event* e, yamlKind kind, fy_token* tag, fy_token* anchor) {
    yamlNode node;
    node.kind = kind;
    node.style = fy_event_get_node_style(e) == FYNS_FLOW ? yamlStyle::kFlow : yamlStyle::kBlock;
    node.tag = tokenText(tag);
    placeAt(node, fy_event_start_mark(e), fy_event_end_mark(e));
    place(std::move(node), anchor);
    open_.push_back(static_cast<int>(tree_.nodes.size()) - 1);
  }

  // Closes the innermost open mapping or sequence. A flow collection ends at
  // its closing bracket; a block one spans its children only.
  void onCollectionEnd(fy_event* e) {
    int index = open_.back();
    open_.pop_back();
    yamlNode& node = tree_.nodes[static_cast<size_t>(index)];
    if (node.style == yamlStyle::kFlow) {
      node.end = fy_event_end_mark(e)->input_pos;
    } else if (!node.children.empty()) {
      const yamlNode& first = tree_.at(node.children.front());
      const yamlNode& last = tree_.at(node.children.back());
      if (first.begin < node.begin) node.begin = first.begin;
      node.end = last.end;
    }
    lastEnd_ = node.end;
    complete_[static_cast<size_t>(index)] = true;
  }

  void place(yamlNode node, fy_token* anchor) {
    int index = static_cast<int>(tree_.nodes.size());
    bool collection = node.kind == yamlKind::kMapping || node.kind == yamlKind::kSequence;
    if (!node.empty) lastEnd_ = node.end;
    tree_.nodes.push_back(std::move(node));
    complete_.push_back(!collection);
    if (anchor != nullptr) anchors_[tokenText(anchor)] = index;
    if (!open_.empty()) {
      tree_.nodes[static_cast<size_t>(open_.back())].children.push_back(index);
    } else if (!tree_.documents.empty() && tree_.documents.back().root < 0) {
      tree_.documents.back().root = index;
    }
  }

  std::string_view text_;
  yamlTree tree_;
  std::vector<int> open_;
  std::vector<bool> complete_;
  std::map<std::string, int> anchors_;
  size_t lastEnd_ = 0;
  int line_ = 1;
  int column_ = 1;
  int depth_ = 0;
};

}  // namespace


int yamlTree::resolve(int index) const {
  const yamlNode& node = at(index);
  return node.kind == yamlKind::kAlias ? node.alias : index;
}

// libfyaml reads a flow collection ahead to its end before it hands out the
// first event, at a cost of hundreds of bytes per open bracket, so deep
// nesting is refused on the raw text, before the parser sees it. Brackets
// inside quotes and comments do not count; one too many in a plain scalar
// only moves the refusal to a text that is no configuration anyway.
sys::Status checkFlowDepth(std::string_view text, int maxDepth) {
  int depth = 0, line = 1, column = 0;
  char quote = 0;
  bool comment = false;
  char previous = '\n';
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
      comment = false;
    } else if (comment) {
    } else if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' && (previous == ' ' || previous == '\t' || previous == '\n')) {
      comment = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) {
        return sys::Error(fmt::format("yaml: line {}, column {}: nested deeper than {} levels", line, column, maxDepth),
                          ErrYAMLSyntax);
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    previous = c;
  }
  return sys::Ok();
}

namespace {

// YAML's character set: the printable characters, tab and the line breaks.
bool isYAMLPrintable(uint32_t rune) {
  return rune == '\t' || rune == '\n' || rune == '\r' || (rune >= 0x20 && rune <= 0x7E) || rune == 0x85 ||
         (rune >= 0xA0 && rune <= 0xD7FF) || (rune >= 0xE000 && rune <= 0xFFFD) || rune >= 0x10000;
}

// YAML text is printable Unicode. libfyaml 0.7 loops forever on some
// invalid UTF-8 (a '%' followed by 0xff) and crashes on some NUL bytes,
// so text outside YAML's character set never reaches it.
sys::Status checkCharacters(std::string_view text) {
  int line = 1;
  int column = 1;
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    size_t len = sys::DecodeRune(text, i, rune);
    if (len == 0) return sys::Error(fmt::format("yaml: line {}, column {}: invalid UTF-8", line, column), ErrYAMLSyntax);
    if (!isYAMLPrintable(rune)) {
      return sys::Error(fmt::format("yaml: line {}, column {}: character U+{:04X} is not allowed", line, column, rune),
                        ErrYAMLSyntax);
    }
    ++column;
    if (rune == '\n') line++, column = 1;
    i += len;
  }
  return sys::Ok();
}

// Tabs may separate words but not indent: libfyaml 0.7 refuses a tab among
// the blanks between an indicator ("-", "?", ":") and a block indicator
// after it, and inside an explicit key ("? ") that refusal corrupts its
// state so that freeing the parser crashes. Such text is refused here
// instead. The scan knows neither quotes nor comments, so the same
// characters in a quoted text or a comment are refused too; a
// configuration has no use for them.
sys::Status checkTabIndentation(std::string_view text) {
  auto blank = [&](size_t i) { return i < text.size() && (text[i] == ' ' || text[i] == '\t'); };
  // What may follow "-" for it to be a block entry; any non-ASCII byte
  // counts, as libfyaml also ends entries at Unicode line breaks.
  auto endsEntry = [&](size_t i) {
    return i >= text.size() || blank(i) || text[i] == '\r' || text[i] == '\n' ||
           static_cast<unsigned char>(text[i]) >= 0x80;
  };
  int line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      lineStart = i + 1;
      continue;
    }
    // "-" and "?" start a node unless they follow a visible character; a
    // carriage return or byte order mark before them does not count.
    unsigned char before = i == 0 ? ' ' : static_cast<unsigned char>(text[i - 1]);
    bool nodeStart = before <= ' ' || before > '~';
    bool indicator = c == ':' || ((c == '-' || c == '?') && nodeStart);
    if (!indicator || !blank(i + 1)) continue;
    size_t tab = std::string_view::npos;
    size_t j = i + 1;
    for (; blank(j); ++j) {
      if (text[j] == '\t' && tab == std::string_view::npos) tab = j;
    }
    if (tab == std::string_view::npos || j >= text.size()) continue;
    char next = text[j];
    if (std::string_view("?:|>").find(next) == std::string_view::npos && !(next == '-' && endsEntry(j + 1))) continue;
    // Columns count characters; the text is valid UTF-8 by now.
    int column = 1;
    for (size_t k = lineStart; k < tab; ++k) column += (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
    return sys::Error(fmt::format("yaml: line {}, column {}: tab used as indentation before \"{}\"; indent with spaces",
                                  line, column, next),
                      ErrYAMLSyntax);
  }
  return sys::Ok();
}

// A libfyaml parser over the text, whose diagnostics are collected for the
// error instead of printed.
struct fyParser {
  std::unique_ptr<fy_diag, diagDeleter> diag;
  std::unique_ptr<fy_parser, parserDeleter> parser;
};

sys::Result<fyParser> newParser(std::string_view text) {
  fy_diag_cfg diagCfg{};
  fy_diag_cfg_default(&diagCfg);
  diagCfg.fp = nullptr;
  fyParser p;
  p.diag.reset(fy_diag_create(&diagCfg));
  if (!p.diag) return sys::Error("yaml: cannot create the parser's diagnostics");
  fy_diag_set_collect_errors(p.diag.get(), true);

  fy_parse_cfg cfg{};
  cfg.flags = FYPCF_QUIET;
  cfg.diag = p.diag.get();
  p.parser.reset(fy_parser_create(&cfg));
  if (!p.parser) return sys::Error("yaml: cannot create the parser");
  // An empty string would make libfyaml read nothing at all; "" is a valid,
  // empty stream, so hand it a pointer that stays valid.
  static const char kEmpty[] = "";
  if (fy_parser_set_string(p.parser.get(), text.empty() ? kEmpty : text.data(), text.size()) != 0) {
    return sys::Error("yaml: cannot read the input");
  }
  return p;
}

}  // namespace

sys::Result<yamlTree> parseYAML(std::string_view text) {
  if (text.size() > kMaxYAMLBytes) {
    return sys::Error(fmt::format("yaml: {} bytes is more than the {} a configuration may hold", text.size(),
                                  kMaxYAMLBytes),
                      ErrYAMLSyntax);
  }
  TRY(checkCharacters(text));
  TRY(checkTabIndentation(text));
  TRY(checkFlowDepth(text, treeBuilder::kMaxYAMLDepth));
  fyParser p = TRY(newParser(text));
  treeBuilder builder(text);
  for (;;) {
    eventHolder event(p.parser.get(), fy_parser_parse(p.parser.get()));
    if (event.get() == nullptr) break;
    TRY(builder.add(event.get()));
  }
  if (fy_parser_get_stream_error(p.parser.get())) return syntaxError(p.diag.get(), builder.line(), builder.column());
  return builder.take();
}

bool isNullText(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool plainReadsAsNonString(std::string_view text) {
  // YAML 1.2's core schema plus the YAML 1.1 forms other readers still
  // apply (yes/no/on/off, 0b/octal/sexagesimal numbers, timestamps), so a
  // value written as plain text means the same to every reader. Numbers are
  // matched loosely: quoting a text that only looks numeric costs nothing.
  static const std::set<std::string_view> kWords{
      "y",    "Y",    "yes",   "Yes",   "YES",   "n",    "N",    "no",   "No",   "NO",   "true", "True",
      "TRUE", "false", "False", "FALSE", "on",    "On",   "ON",   "off",  "Off",  "OFF",  ".inf", ".Inf",
      ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN", "<<"};
  if (isNullText(text) || kWords.count(text) > 0) return true;
  std::string_view rest = text;
  if (rest.front() == '+' || rest.front() == '-') rest.remove_prefix(1);
  if (rest.empty()) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool startsNumeric = digit(rest.front()) || (rest.size() > 1 && rest.front() == '.' && digit(rest[1]));
  if (!startsNumeric) return false;
  if (rest.size() >= 5 && digit(rest[1]) && digit(rest[2]) && digit(rest[3]) && rest[4] == '-') return true;
  static constexpr std::string_view kNumberChars = "0123456789abcdefABCDEFxXoO_:.+-";
  return rest.find_first_not_of(kNumberChars) == std::string_view::npos;
}

}  // namespace fenlo::config
