# Turns INPUT into a C++ source defining the byte array NAME (with a trailing
# NUL that the size leaves out) in namespace NAMESPACE; run with cmake -P.
# With DROP_SECTION, INPUT is YAML and that top-level key, with everything
# under it (lines that are indented, list items or comments), is left out:
# the user-agent parser drops uap-core's device list, most of that file,
# which it never reads.
if(DEFINED DROP_SECTION)
  file(READ "${INPUT}" text)
  string(REGEX REPLACE "\n${DROP_SECTION}:\n([ #-][^\n]*\n|\n)*" "\n" text "${text}")
  file(WRITE "${OUTPUT}.yaml" "${text}")
  file(READ "${OUTPUT}.yaml" hex HEX)
  file(REMOVE "${OUTPUT}.yaml")
else()
  file(READ "${INPUT}" hex HEX)
endif()
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "extern const unsigned char ${NAME}[] = {\n${bytes}0x00};\n"
  "extern const size_t ${NAME}Size = ${size};\n\n"
  "}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
