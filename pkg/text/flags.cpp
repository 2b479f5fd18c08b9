/*
 * Registers named string and switch flags, then fills them from an argument list. Registration
 * allocates each value on its own and records a pointer to it in the map, so the caller holds a
 * reference whose content changes when Parse meets the flag. Parse therefore has to run after the
 * registrations and before the references are read for their final values.
 */
#include "pkg/text/flags.h"

#include <memory>
#include <optional>

#include <fmt/format.h>

namespace segmill::flags {

namespace {

std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

std::string& FlagSet::String(const std::string& name, std::string default_value,
                             std::string usage) {
  strings_.push_back(std::make_unique<std::string>(default_value));
  Flag f;
  f.usage = std::move(usage);
  f.default_text = std::move(default_value);
  f.text = strings_.back().get();
  // Registering a name twice replaces the entry: the earlier reference stays valid, but Parse no
  // longer writes to it.
  flags_[name] = f;
  return *strings_.back();
}

bool& FlagSet::Bool(const std::string& name, bool default_value, std::string usage) {
  bools_.push_back(std::make_unique<bool>(default_value));
  Flag f;
  f.is_bool = true;
  f.usage = std::move(usage);
  f.default_text = default_value ? "true" : "false";
  f.flag = bools_.back().get();
  flags_[name] = f;
  return *bools_.back();
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  auto error = [](std::string text) { return ParseResult{Outcome::kError, std::move(text)}; };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" counts as an ordinary argument.
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: stop here
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return error(fmt::format("bad flag syntax: {}", arg));
    }
    ++i;
    std::string name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help ask for help only when no flag of that name is registered.
      if (name == "h" || name == "help") return {Outcome::kHelp, ""};
      return error(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& f = it->second;
    if (f.is_bool) {
      // A switch does not take the next argument: in "-debug false" the flag becomes true, and
      // "false" ends the parsing and stays in Args().
      if (!value) {
        *f.flag = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b)
        return error(
            fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      *f.flag = *b;
      continue;
    }
    if (!value) {
      if (i >= args.size()) return error(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, so "-out -debug" stores "-debug" as the
      // value.
      value = args[i++];
    }
    *f.text = *value;
  }
  // Reached only on success: after kHelp or kError, Args() keeps its earlier content, while flags
  // already met keep their new values.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    // Short entries keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.usage;
    if (!f.is_bool && !f.default_text.empty()) {
      line += fmt::format(" (default \"{}\")", f.default_text);
    } else if (f.is_bool && f.default_text == "true") {
      line += " (default true)";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace segmill::flags
