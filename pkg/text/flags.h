// A command-line flag parser with single-dash flags: "-name value",
// "-name=value", bare switches ("-debug") and "-debug=true|false". Parsing
// stops at the first argument that is not a flag (or after "--").
//
// Thread safety: a FlagSet is a plain value; use it from one thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace segmill::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The returned references stay valid for the life of the FlagSet.
  std::string& String(const std::string& name, std::string default_value, std::string usage);
  bool& Bool(const std::string& name, bool default_value, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;  // for kError: "flag provided but not defined: -x"
  };
  ParseResult Parse(const std::vector<std::string>& args);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string usage;
    std::string default_text;
    std::string* text = nullptr;
    bool* flag = nullptr;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::string> rest_;
};

}  // namespace segmill::flags
