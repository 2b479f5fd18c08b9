# Turns the file IN into a C++ source OUT that defines the page text.
file(READ ${IN} content HEX)
string(LENGTH "${content}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUT} "// Generated from status.html at build time.\n#include <string_view>\n"
  "namespace segmill::health {\nnamespace {\nconstexpr unsigned char kPage[] = {${bytes} 0};\n}\n"
  "std::string_view StatusPage() { return {reinterpret_cast<const char*>(kPage), ${size}}; }\n}\n")
