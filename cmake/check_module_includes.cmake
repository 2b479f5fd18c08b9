# Refuses an #include of another module that MODULE does not declare.
#   cmake -DMODULE=<name> -DALLOWED=<dep;dep...> -DDIR=<folder> -DSTAMP=<file> -P this
# Includes of cmd/ or tests/ are refused as well: library code never reaches
# up to the programs that use it.
cmake_minimum_required(VERSION 3.25)
file(GLOB files ${DIR}/*.h ${DIR}/*.cpp)
set(problems "")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(pkg|cmd|tests)/")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" path "${line}")
    if(path MATCHES "^pkg/([^/]+)/")
      set(used ${CMAKE_MATCH_1})
      if(used STREQUAL MODULE OR used IN_LIST ALLOWED)
        continue()
      endif()
      string(APPEND problems "${file}: includes ${path}, but module ${MODULE} does not name "
                             "module ${used} among the modules it uses\n")
    else()
      string(APPEND problems "${file}: includes ${path}: library code may not use cmd/ or tests/\n")
    endif()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
