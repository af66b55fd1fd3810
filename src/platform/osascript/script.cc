/*
 * Interprets a small AppleScript subset of dialogs, alerts, notifications and list choices.
 * tokenize turns the source into words, strings, digit runs, braces, commas, ampersands and line
 * ends. Parser builds a Script from the tokens by recursive descent, gathering each command's
 * trailing clauses into one Command. Interpreter then walks the statements, evaluating text
 * expressions against case-insensitive variables and handing each request to the Presenter. parse
 * must come before run, and format_result turns the final value into the printed line.
 */
#include "platform/osascript/script.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>

namespace pelm::platform::osascript {
namespace {

// ---- tokens ----

struct Token {
  // Newline tokens end statements. End is always the last token, so the parser's look-ahead never
  // runs off the vector.
  enum class Kind { Word, String, Number, LBrace, RBrace, Comma, Amp, Newline, End };
  Kind kind = Kind::End;
  std::string text;
  // Line numbers are counted from 1 and are used only in error messages.
  int line = 1;
};

bool is_word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Keywords and button names compare without regard to ASCII case, so "Display Dialog" matches
// "display dialog".
bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Spaces and tabs separate tokens and are otherwise dropped. The first error ends tokenizing with
// a message naming the current line.
Result<std::vector<Token>> tokenize(std::string_view src) {
  std::vector<Token> out;
  int line = 1;
  std::size_t i = 0;
  auto fail = [&](std::string_view what) {
    return std::unexpected(IoError::other(fmt::format("syntax error on line {}: {}", line, what)));
  };
  while (i < src.size()) {
    const char c = src[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '\n' || c == '\r') {
      out.push_back({Token::Kind::Newline, {}, line});
      // A CR LF pair gives one Newline token and advances the line count once.
      if (c == '\r' && i + 1 < src.size() && src[i + 1] == '\n') ++i;
      ++i;
      ++line;
    } else if (src.substr(i, 2) == "\xC2\xAC") {  // "¬": the statement goes on on the next line
      // After the continuation mark, trailing blanks and one line end are skipped without a
      // Newline token, so the next line joins the current statement.
      i += 2;
      while (i < src.size() && (src[i] == ' ' || src[i] == '\t')) ++i;
      if (i < src.size() && src[i] == '\r') ++i;
      if (i < src.size() && src[i] == '\n') ++i;
      ++line;
    } else if (c == '"') {
      // Strings may span lines, and each raw line feed inside one still advances the line count.
      // Only the escapes for quote, backslash, n, r and t are known; any other escape is an error.
      std::string text;
      ++i;
      bool closed = false;
      while (i < src.size()) {
        const char d = src[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\n') ++line;
        if (d != '\\') {
          text.push_back(d);
          continue;
        }
        // A backslash at the very end of the source leaves `closed` false, so it is reported as an
        // unclosed string.
        if (i >= src.size()) break;
        const char e = src[i++];
        switch (e) {
          case '"': text.push_back('"'); break;
          case '\\': text.push_back('\\'); break;
          case 'n': text.push_back('\n'); break;
          case 'r': text.push_back('\r'); break;
          case 't': text.push_back('\t'); break;
          default: return fail(fmt::format("unknown escape \"\\{}\" in a string", e));
        }
      }
      if (!closed) return fail("a string is not closed");
      out.push_back({Token::Kind::String, std::move(text), line});
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      // Only digit runs are read as numbers, so "1.5" fails at the dot.
      std::size_t j = i;
      while (j < src.size() && std::isdigit(static_cast<unsigned char>(src[j]))) ++j;
      out.push_back({Token::Kind::Number, std::string(src.substr(i, j - i)), line});
      i = j;
    } else if (is_word_start(c)) {
      std::size_t j = i;
      while (j < src.size() && is_word_char(src[j])) ++j;
      // A word followed by 's keeps it, so "AppleScript's" is one token. The parser refuses such
      // words as variable names.
      if (src.substr(j, 2) == "'s") j += 2;
      out.push_back({Token::Kind::Word, std::string(src.substr(i, j - i)), line});
      i = j;
    } else if (c == '{' || c == '}' || c == ',' || c == '&') {
      const auto kind = c == '{'   ? Token::Kind::LBrace
                        : c == '}' ? Token::Kind::RBrace
                        : c == ',' ? Token::Kind::Comma
                                   : Token::Kind::Amp;
      out.push_back({kind, std::string(1, c), line});
      ++i;
    } else {
      return fail(fmt::format("unexpected character \"{}\"", c));
    }
  }
  out.push_back({Token::Kind::End, {}, line});
  return out;
}

}  // namespace

// ---- syntax tree ----

struct Term {
  // `variable` decides whether `text` is looked up at run time or used as it stands. Constants are
  // stored already replaced, with `variable` false.
  bool variable = false;
  std::string text;  // the literal's text or the variable's name
};

struct Expr {
  std::vector<Term> terms;
  // Set by a trailing "as text", "as string" or "as Unicode text". It forces even a lone variable
  // to be turned into text.
  bool as_text = false;
};

struct ButtonRef {
  std::optional<Expr> name;
  // `name` set means a button chosen by its label, otherwise `index`. Index 0 is never valid at
  // run time.
  int index = 0;  // 1-based when name is empty
};

// Fields stay empty or unset unless a clause for this kind of command fills them, because clause()
// accepts each phrase only for the kinds that use it.
struct Command {
  enum class Kind { Dialog, Alert, Notification, ChooseList };
  Kind kind = Kind::Dialog;
  Expr text;
  std::optional<Expr> default_answer, title, message, subtitle, prompt, ok_name, cancel_name;
  bool hidden_answer = false;
  std::optional<std::vector<Expr>> buttons;
  std::optional<ButtonRef> default_button, cancel_button;
  std::string icon;
  std::vector<Expr> items;
  std::vector<Expr> default_items;
  bool multiple = false;
  bool empty_allowed = false;
};

struct Statement {
  // Run is a bare command. IfFalse is the only conditional form, "if NAME is false then", and may
  // carry an else branch.
  enum class Kind { Run, Set, SetDelimiters, IfFalse, Return };
  Kind kind = Kind::Run;
  std::optional<Command> command;
  std::optional<Expr> expr;
  std::string name;
  std::vector<Statement> then_body, else_body;
};

struct Script {
  std::vector<Statement> body;
};

// Script is complete only in this file, so ScriptPtr's deleter is defined here as well.
void ScriptDeleter::operator()(Script* s) const { delete s; }

namespace {

// Words that the parser replaces by fixed text. For example "return" is a carriage return inside
// an expression, but it starts a Return statement when it begins a line.
const std::map<std::string, std::string>& constants() {
  static const std::map<std::string, std::string> c = {
      {"return", "\r"}, {"linefeed", "\n"}, {"tab", "\t"}, {"space", " "}, {"quote", "\""}};
  return c;
}

// Words that end an expression or start a clause; never variable names.
const std::set<std::string>& reserved() {
  static const std::set<std::string> r = {"display", "choose", "set",     "if",      "then",     "else",
                                          "end",     "with",   "buttons", "default", "cancel",   "as",
                                          "and",     "to",     "is",      "message", "subtitle", "ok",
                                          "false",   "true",   "from",    "list",    "giving"};
  return r;
}

// Recursive descent over the token vector. pos_ only moves forward, and each method either
// consumes its construct or returns an error at the current token.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  Result<ScriptPtr> script() {
    ScriptPtr s(new Script);
    auto body = statements(/*nested=*/false);
    if (!body) return std::unexpected(body.error());
    if (!at(Token::Kind::End)) return fail("expected the end of the script");
    s->body = std::move(*body);
    return s;
  }

 private:
  const Token& cur() const { return t_[pos_]; }
  // Peeking beyond the end yields the End token, so multi-word look-ahead is always in range.
  const Token& ahead(std::size_t n) const { return t_[std::min(pos_ + n, t_.size() - 1)]; }
  bool at(Token::Kind k) const { return cur().kind == k; }
  bool word_at(std::size_t n, std::string_view w) const {
    return ahead(n).kind == Token::Kind::Word && same_word(ahead(n).text, w);
  }
  // Consumes the words when they all come next.
  bool accept(std::initializer_list<std::string_view> words) {
    // Every word is checked before pos_ moves, so a partial match such as "default button" against
    // "default answer" consumes nothing.
    std::size_t n = 0;
    for (auto w : words)
      if (!word_at(n++, w)) return false;
    pos_ += words.size();
    return true;
  }
  void skip_newlines() {
    while (at(Token::Kind::Newline)) ++pos_;
  }
  std::unexpected<IoError> fail(std::string_view what) const {
    // The error names the token where parsing stopped, quoting words but only naming strings, so a
    // string's contents never appear in the message.
    const std::string near = cur().kind == Token::Kind::End       ? "the end"
                             : cur().kind == Token::Kind::Newline ? "the line end"
                             : cur().kind == Token::Kind::String  ? "a string"
                                                                  : "\"" + cur().text + "\"";
    return std::unexpected(IoError::other(fmt::format("syntax error on line {}: {} (at {})", cur().line, what, near)));
  }
  bool end_of_statement() const { return at(Token::Kind::Newline) || at(Token::Kind::End); }

  Result<std::vector<Statement>> statements(bool nested) {
    std::vector<Statement> out;
    for (;;) {
      skip_newlines();
      if (at(Token::Kind::End)) break;
      // Inside an if, "else" or "end" hands control back to the if statement, which expects one of
      // them next.
      if (nested && (word_at(0, "else") || word_at(0, "end"))) break;
      auto st = statement();
      if (!st) return std::unexpected(st.error());
      out.push_back(std::move(*st));
      // Each statement must be followed by a line end or the end of the script, so two statements
      // on one line are refused.
      if (!end_of_statement()) return fail("expected the end of the statement");
    }
    return out;
  }

  Result<Statement> statement() {
    Statement st;
    if (word_at(0, "display") || word_at(0, "choose")) {
      auto c = command();
      if (!c) return std::unexpected(c.error());
      st.command = std::move(*c);
      return st;
    }
    if (accept({"return"})) {
      st.kind = Statement::Kind::Return;
      auto e = expr();
      if (!e) return std::unexpected(e.error());
      st.expr = std::move(*e);
      return st;
    }
    // This phrase is tried before the plain "set", because "AppleScript's" could never pass as a
    // variable name.
    if (accept({"set", "AppleScript's", "text", "item", "delimiters", "to"})) {
      st.kind = Statement::Kind::SetDelimiters;
      auto e = expr();
      if (!e) return std::unexpected(e.error());
      st.expr = std::move(*e);
      return st;
    }
    if (accept({"set"})) {
      st.kind = Statement::Kind::Set;
      auto name = variable_name();
      if (!name) return std::unexpected(name.error());
      st.name = *name;
      if (!accept({"to"})) return fail("expected \"to\"");
      // Only "display" or "choose" after "to" makes a command; anything else is an expression.
      if (word_at(0, "display") || word_at(0, "choose")) {
        auto c = command();
        if (!c) return std::unexpected(c.error());
        st.command = std::move(*c);
      } else {
        auto e = expr();
        if (!e) return std::unexpected(e.error());
        st.expr = std::move(*e);
      }
      return st;
    }
    if (accept({"if"})) {
      st.kind = Statement::Kind::IfFalse;
      auto name = variable_name();
      if (!name) return std::unexpected(name.error());
      st.name = *name;
      if (!accept({"is", "false", "then"})) return fail("expected \"is false then\"");
      // The then branch must start on a new line, so a single-line if is refused.
      if (!at(Token::Kind::Newline)) return fail("expected a line end after \"then\"");
      auto then_body = statements(true);
      if (!then_body) return std::unexpected(then_body.error());
      st.then_body = std::move(*then_body);
      if (accept({"else"})) {
        if (!at(Token::Kind::Newline)) return fail("expected a line end after \"else\"");
        auto else_body = statements(true);
        if (!else_body) return std::unexpected(else_body.error());
        st.else_body = std::move(*else_body);
      }
      if (!accept({"end", "if"})) return fail("expected \"end if\"");
      return st;
    }
    return fail("unknown statement");
  }

  Result<std::string> variable_name() {
    // Reserved words, constants and words ending in 's cannot be variables. For example "set tab
    // to x" fails at "tab".
    if (!at(Token::Kind::Word) || reserved().contains(lower(cur().text)) || constants().contains(lower(cur().text)) ||
        cur().text.ends_with("'s"))
      return fail("expected a variable name");
    return t_[pos_++].text;
  }

  // An expression is one or more terms joined by "&": strings, constants or variable names. Any
  // other token ends it with an error.
  Result<Expr> expr() {
    Expr e;
    for (;;) {
      if (at(Token::Kind::String)) {
        e.terms.push_back({false, cur().text});
        ++pos_;
      } else if (at(Token::Kind::Word) && constants().contains(lower(cur().text))) {
        e.terms.push_back({false, constants().at(lower(cur().text))});
        ++pos_;
      } else if (at(Token::Kind::Word) && !reserved().contains(lower(cur().text)) && !cur().text.ends_with("'s")) {
        e.terms.push_back({true, cur().text});
        ++pos_;
      } else {
        return fail("expected a text");
      }
      if (!at(Token::Kind::Amp)) break;
      ++pos_;
    }
    // Longer forms are tried one after another, and accept only consumes a full match.
    if (accept({"as", "text"}) || accept({"as", "string"}) || accept({"as", "Unicode", "text"})) e.as_text = true;
    return e;
  }

  Result<std::vector<Expr>> list() {
    if (!at(Token::Kind::LBrace)) return fail("expected a list in braces");
    ++pos_;
    std::vector<Expr> items;
    // An empty list "{}" is allowed here. Whether it is acceptable is decided when the script
    // runs.
    if (at(Token::Kind::RBrace)) {
      ++pos_;
      return items;
    }
    for (;;) {
      auto e = expr();
      if (!e) return std::unexpected(e.error());
      items.push_back(std::move(*e));
      if (at(Token::Kind::Comma)) {
        ++pos_;
        continue;
      }
      if (at(Token::Kind::RBrace)) {
        ++pos_;
        return items;
      }
      return fail("expected \",\" or \"}\" in a list");
    }
  }

  Result<ButtonRef> button_ref() {
    ButtonRef b;
    if (at(Token::Kind::Number)) {
      // At most six digits are read, so stoi stays within int range. For example "1234567" becomes
      // 123456, which is then refused as a button number.
      b.index = std::stoi(cur().text.substr(0, 6));
      ++pos_;
      return b;
    }
    auto e = expr();
    if (!e) return std::unexpected(e.error());
    b.name = std::move(*e);
    return b;
  }

  // Parses an optional text clause value into `slot`.
  Status text_into(std::optional<Expr>& slot) {
    // A parse error leaves `slot` as it was.
    auto e = expr();
    if (!e) return std::unexpected(e.error());
    slot = std::move(*e);
    return {};
  }

  Result<Command> command() {
    Command c;
    if (accept({"display", "dialog"})) c.kind = Command::Kind::Dialog;
    else if (accept({"display", "alert"})) c.kind = Command::Kind::Alert;
    else if (accept({"display", "notification"})) c.kind = Command::Kind::Notification;
    else if (accept({"choose", "from", "list"})) c.kind = Command::Kind::ChooseList;
    else return fail("unknown command");

    // A list choice starts with its braced items, and every other command starts with its text.
    if (c.kind == Command::Kind::ChooseList) {
      auto items = list();
      if (!items) return std::unexpected(items.error());
      c.items = std::move(*items);
    } else {
      auto e = expr();
      if (!e) return std::unexpected(e.error());
      c.text = std::move(*e);
    }
    // Clauses repeat until the line ends, in any order. A repeated clause replaces the earlier
    // value.
    while (!end_of_statement()) {
      auto st = clause(c);
      if (!st) return std::unexpected(st.error());
    }
    return c;
  }

  Status clause(Command& c) {
    using K = Command::Kind;
    const bool dialog = c.kind == K::Dialog, alert = c.kind == K::Alert, note = c.kind == K::Notification,
               choose = c.kind == K::ChooseList;
    if ((dialog || alert) && accept({"buttons"})) {
      auto l = list();
      if (!l) return std::unexpected(l.error());
      c.buttons = std::move(*l);
      return {};
    }
    if ((dialog || alert) && accept({"default", "button"})) {
      auto b = button_ref();
      if (!b) return std::unexpected(b.error());
      c.default_button = std::move(*b);
      return {};
    }
    if ((dialog || alert) && accept({"cancel", "button"})) {
      auto b = button_ref();
      if (!b) return std::unexpected(b.error());
      c.cancel_button = std::move(*b);
      return {};
    }
    if (dialog && accept({"default", "answer"})) return text_into(c.default_answer);
    if (dialog && accept({"with", "hidden", "answer"})) {
      c.hidden_answer = true;
      return {};
    }
    if (dialog && accept({"with", "icon"})) {
      // Numbered icons map 0, 1 and 2 to stop, note and caution, and any other number is refused.
      static const std::map<std::string, std::string> numbered = {{"0", "stop"}, {"1", "note"}, {"2", "caution"}};
      if (at(Token::Kind::Number) && numbered.contains(cur().text)) {
        c.icon = numbered.at(cur().text);
      } else if (at(Token::Kind::Word) &&
                 (same_word(cur().text, "note") || same_word(cur().text, "caution") || same_word(cur().text, "stop"))) {
        c.icon = lower(cur().text);
      } else {
        return fail("expected note, caution or stop");
      }
      ++pos_;
      return {};
    }
    if ((dialog || note || choose) && accept({"with", "title"})) return text_into(c.title);
    if (alert && accept({"message"})) return text_into(c.message);
    if (alert && accept({"as"})) {
      if (!(word_at(0, "critical") || word_at(0, "warning") || word_at(0, "informational")))
        return fail("expected critical, warning or informational");
      // "informational" becomes the note icon, while both "critical" and "warning" become caution.
      c.icon = word_at(0, "informational") ? "note" : "caution";
      ++pos_;
      return {};
    }
    if (note && accept({"subtitle"})) return text_into(c.subtitle);
    if (choose && accept({"with", "prompt"})) return text_into(c.prompt);
    if (choose && accept({"default", "items"})) {
      auto l = list();
      if (!l) return std::unexpected(l.error());
      c.default_items = std::move(*l);
      return {};
    }
    if (choose && accept({"OK", "button", "name"})) return text_into(c.ok_name);
    if (choose && accept({"cancel", "button", "name"})) return text_into(c.cancel_name);
    // "with" and "and" are accepted alike, so the two choose flags can be chained in one clause.
    if (choose && (accept({"with", "multiple", "selections", "allowed"}) ||
                   accept({"and", "multiple", "selections", "allowed"}))) {
      c.multiple = true;
      return {};
    }
    if (choose &&
        (accept({"with", "empty", "selection", "allowed"}) || accept({"and", "empty", "selection", "allowed"}))) {
      c.empty_allowed = true;
      return {};
    }
    return fail("unknown parameter");
  }

  std::vector<Token> t_;
  std::size_t pos_ = 0;
};

// ---- running ----

class Interpreter {
 public:
  explicit Interpreter(Presenter& p) : presenter_(p) {}

  // Statements run in order, and the value of the last one is the result. The first error stops
  // the run.
  std::expected<Value, RunError> run(const std::vector<Statement>& body) {
    Value last;
    for (const auto& st : body) {
      auto v = statement(st);
      if (!v) return v;
      last = std::move(*v);
      // returned_ is a member, so a Return inside an if body also stops every enclosing run.
      if (returned_) return last;
    }
    return last;
  }

 private:
  std::expected<Value, RunError> statement(const Statement& st) {
    switch (st.kind) {
      case Statement::Kind::Run: return command(*st.command);
      case Statement::Kind::Return: {
        auto v = eval(*st.expr);
        if (v) returned_ = true;
        return v;
      }
      case Statement::Kind::SetDelimiters: {
        auto v = eval_text(*st.expr);
        if (!v) return std::unexpected(v.error());
        delimiters_ = *v;
        return Value::of_text(*v);
      }
      case Statement::Kind::Set: {
        // The variable is set only when the command or expression succeeds, so a cancelled dialog
        // leaves the old value in place.
        auto v = st.command ? command(*st.command) : eval(*st.expr);
        if (!v) return v;
        // Names are stored in lower case, so "Answer" and "answer" are the same variable.
        vars_[lower(st.name)] = *v;
        return v;
      }
      case Statement::Kind::IfFalse: {
        auto v = variable(st.name);
        if (!v) return std::unexpected(v.error());
        // Only the boolean false selects the then branch. Text, lists and records all take the
        // else branch, for example a list returned by a choice that was not cancelled.
        const bool is_false = v->kind == Value::Kind::Boolean && !v->boolean;
        return run(is_false ? st.then_body : st.else_body);
      }
    }
    return Value{};
  }

  std::expected<Value, RunError> variable(const std::string& name) const {
    auto it = vars_.find(lower(name));
    // An unknown variable yields error -2753.
    if (it == vars_.end()) return std::unexpected(RunError{fmt::format("The variable {} is not defined.", name), -2753});
    return it->second;
  }

  std::expected<std::string, RunError> as_text(const Value& v) const {
    switch (v.kind) {
      case Value::Kind::Text: return v.text;
      case Value::Kind::Boolean: return std::string(v.boolean ? "true" : "false");
      case Value::Kind::List: {
        std::string out;
        // Lists are joined with the current text item delimiters, which start empty. With ", "
        // set, the list a and b becomes "a, b"; before that it becomes "ab".
        for (std::size_t i = 0; i < v.items.size(); ++i) out += (i ? delimiters_ : "") + v.items[i];
        return out;
      }
      case Value::Kind::Nothing:
      case Value::Kind::Record: break;
    }
    // Records and nothing cannot become text, and error -1700 is returned then.
    return std::unexpected(RunError{"Can't make the value into type text.", -1700});
  }

  std::expected<Value, RunError> eval(const Expr& e) const {
    // A lone variable keeps its value as it is, so a list or record can be returned or tested. Any
    // other expression is joined into text.
    if (e.terms.size() == 1 && e.terms[0].variable && !e.as_text) return variable(e.terms[0].text);
    auto t = eval_text(e);
    if (!t) return std::unexpected(t.error());
    return Value::of_text(std::move(*t));
  }

  std::expected<std::string, RunError> eval_text(const Expr& e) const {
    std::string out;
    for (const auto& term : e.terms) {
      if (!term.variable) {
        out += term.text;
        continue;
      }
      auto v = variable(term.text);
      if (!v) return std::unexpected(v.error());
      auto t = as_text(*v);
      if (!t) return t;
      out += *t;
    }
    return out;
  }

  // An absent clause yields `fallback` without evaluating anything.
  std::expected<std::string, RunError> opt_text(const std::optional<Expr>& e, std::string fallback = {}) const {
    if (!e) return fallback;
    return eval_text(*e);
  }

  std::expected<std::vector<std::string>, RunError> texts(const std::vector<Expr>& list) const {
    std::vector<std::string> out;
    for (const auto& e : list) {
      auto t = eval_text(e);
      if (!t) return std::unexpected(t.error());
      out.push_back(std::move(*t));
    }
    return out;
  }

  std::expected<std::size_t, RunError> button_index(const ButtonRef& ref, const std::vector<std::string>& buttons) const {
    if (ref.name) {
      auto name = eval_text(*ref.name);
      if (!name) return std::unexpected(name.error());
      for (std::size_t i = 0; i < buttons.size(); ++i)
        if (same_word(buttons[i], *name)) return i;
      // Labels match without regard to ASCII case, and the first match wins. For example "ok"
      // finds "OK".
      return std::unexpected(RunError{fmt::format("There is no button named \"{}\".", *name), -1728});
    }
    if (ref.index < 1 || static_cast<std::size_t>(ref.index) > buttons.size())
      return std::unexpected(RunError{fmt::format("There is no button number {}.", ref.index), -1728});
    return static_cast<std::size_t>(ref.index - 1);
  }

  // Both cancelling and a presenter that could not show the dialog end the script with -128.
  static RunError cancelled() { return {"User canceled.", -128}; }
  static RunError not_shown(const IoError& e) { return {e.message, -128}; }

  std::expected<Value, RunError> command(const Command& c) {
    switch (c.kind) {
      case Command::Kind::Dialog:
      case Command::Kind::Alert: return dialog(c);
      case Command::Kind::Notification: {
        Notification n;
        auto text = eval_text(c.text);
        auto title = opt_text(c.title);
        auto subtitle = opt_text(c.subtitle);
        // All three parts are evaluated before any error is checked, so the text's error is the
        // one reported first.
        if (!text) return std::unexpected(text.error());
        if (!title) return std::unexpected(title.error());
        if (!subtitle) return std::unexpected(subtitle.error());
        n.text = *text;
        n.title = *title;
        n.subtitle = *subtitle;
        if (auto st = presenter_.notify(n); !st) return std::unexpected(not_shown(st.error()));
        return Value{};
      }
      case Command::Kind::ChooseList: return choose(c);
    }
    return Value{};
  }

  std::expected<Value, RunError> dialog(const Command& c) {
    DialogRequest r;
    r.alert = c.kind == Command::Kind::Alert;
    auto text = eval_text(c.text);
    if (!text) return std::unexpected(text.error());
    r.text = *text;
    auto title = opt_text(c.title);
    auto message = opt_text(c.message);
    if (!title) return std::unexpected(title.error());
    if (!message) return std::unexpected(message.error());
    r.title = *title;
    r.message = *message;
    if (c.default_answer) {
      auto a = eval_text(*c.default_answer);
      if (!a) return std::unexpected(a.error());
      r.default_answer = *a;
    }
    r.hidden_answer = c.hidden_answer;
    r.icon = c.icon;
    if (c.buttons) {
      auto b = texts(*c.buttons);
      if (!b) return std::unexpected(b.error());
      // Given buttons must number one to three, otherwise -50 is returned.
      if (b->empty() || b->size() > 3) return std::unexpected(RunError{"A dialog has one to three buttons.", -50});
      r.buttons = *b;
    } else if (r.alert) {
      r.buttons = {"OK"};
      r.default_button = 0;
    } else {
      r.buttons = {"Cancel", "OK"};
      r.default_button = 1;
    }
    if (c.default_button) {
      auto i = button_index(*c.default_button, r.buttons);
      if (!i) return std::unexpected(i.error());
      r.default_button = *i;
    }
    if (c.cancel_button) {
      auto i = button_index(*c.cancel_button, r.buttons);
      if (!i) return std::unexpected(i.error());
      r.cancel_button = *i;
    } else {
      // Without a cancel clause, any button labelled "Cancel" in any case becomes the cancel
      // button; if several match, the last one does.
      for (std::size_t i = 0; i < r.buttons.size(); ++i)
        if (same_word(r.buttons[i], "Cancel")) r.cancel_button = i;
    }
    auto answer = presenter_.dialog(r);
    if (!answer) return std::unexpected(not_shown(answer.error()));
    // An answer with no value means the user cancelled the dialog, which gives -128.
    if (!*answer) return std::unexpected(cancelled());
    const auto pressed = std::ranges::find(r.buttons, (*answer)->button);
    if (pressed == r.buttons.end())
      return std::unexpected(RunError{fmt::format("The dialog answered an unknown button \"{}\".", (*answer)->button), -1});
    // Pressing the cancel button is reported as a cancel, not as a result.
    if (r.cancel_button && static_cast<std::size_t>(pressed - r.buttons.begin()) == *r.cancel_button)
      return std::unexpected(cancelled());
    Value v;
    v.kind = Value::Kind::Record;
    v.fields.emplace_back("button returned", (*answer)->button);
    // The answered text is returned only when the dialog asked for one with a default answer.
    if (r.default_answer) v.fields.emplace_back("text returned", (*answer)->text);
    return v;
  }

  std::expected<Value, RunError> choose(const Command& c) {
    ListRequest r;
    auto items = texts(c.items);
    auto defaults = texts(c.default_items);
    if (!items) return std::unexpected(items.error());
    if (!defaults) return std::unexpected(defaults.error());
    r.items = *items;
    r.default_items = *defaults;
    auto title = opt_text(c.title);
    // These defaults fill in the prompt and button labels when the script leaves them out.
    auto prompt = opt_text(c.prompt, "Please make your selection:");
    auto ok = opt_text(c.ok_name, "OK");
    auto cancel = opt_text(c.cancel_name, "Cancel");
    for (auto* t : {&title, &prompt, &ok, &cancel})
      if (!*t) return std::unexpected(t->error());
    r.title = *title;
    r.prompt = *prompt;
    r.ok_name = *ok;
    r.cancel_name = *cancel;
    r.multiple = c.multiple;
    r.empty_allowed = c.empty_allowed;
    auto answer = presenter_.choose(r);
    if (!answer) return std::unexpected(not_shown(answer.error()));
    // A cancelled choice returns false, which lets a script test it with "if NAME is false then".
    if (!*answer) return Value::of_boolean(false);
    // Every answered item must be one of the offered items, otherwise the run fails with -1.
    for (const auto& item : **answer)
      if (std::ranges::find(r.items, item) == r.items.end())
        return std::unexpected(RunError{fmt::format("The list answered an item it does not hold: {}", item), -1});
    // For example, items a, b and c with the answer c, a, c give the list a, c.
    std::vector<std::string> chosen;  // in list order, each item once
    for (const auto& item : r.items)
      if (std::ranges::find(**answer, item) != (*answer)->end()) chosen.push_back(item);
    // An empty selection counts as a cancel unless the script allowed it.
    if (chosen.empty() && !r.empty_allowed) return Value::of_boolean(false);
    if (chosen.size() > 1 && !r.multiple) return std::unexpected(RunError{"Only one item may be chosen.", -1});
    return Value::of_list(std::move(chosen));
  }

  Presenter& presenter_;
  std::map<std::string, Value> vars_;
  std::string delimiters_;
  // Once set, this stays set for the rest of the run.
  bool returned_ = false;
};

}  // namespace

// Each factory sets only the field that belongs to its kind and leaves the rest at their defaults.
Value Value::of_text(std::string t) {
  Value v;
  v.kind = Kind::Text;
  v.text = std::move(t);
  return v;
}

Value Value::of_boolean(bool b) {
  Value v;
  v.kind = Kind::Boolean;
  v.boolean = b;
  return v;
}

Value Value::of_list(std::vector<std::string> items) {
  Value v;
  v.kind = Kind::List;
  v.items = std::move(items);
  return v;
}

// Lists and records are joined with ", ", and record fields are written as label:value, for
// example "button returned:OK, text returned:hi". Nothing gives the empty string.
std::string format_result(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Nothing: return {};
    case Value::Kind::Text: return value.text;
    case Value::Kind::Boolean: return value.boolean ? "true" : "false";
    case Value::Kind::List: {
      std::string out;
      for (std::size_t i = 0; i < value.items.size(); ++i) out += (i ? ", " : "") + value.items[i];
      return out;
    }
    case Value::Kind::Record: {
      std::string out;
      for (std::size_t i = 0; i < value.fields.size(); ++i)
        out += (i ? ", " : "") + value.fields[i].first + ":" + value.fields[i].second;
      return out;
    }
  }
  return {};
}

// Tokenizing errors and parsing errors are both returned as syntax errors carrying a line number.
Result<ScriptPtr> parse(std::string_view source) {
  auto tokens = tokenize(source);
  if (!tokens) return std::unexpected(tokens.error());
  return Parser(std::move(*tokens)).script();
}

// Each run gets a fresh Interpreter, so variables and delimiters never carry over from one script
// to the next.
std::expected<Value, RunError> run(const Script& script, Presenter& presenter) {
  return Interpreter(presenter).run(script.body);
}

}  // namespace pelm::platform::osascript
