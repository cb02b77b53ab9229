# Writes OUTPUT, a C++ source holding the text of INPUT (the default tree file).
# Run at build time, so that an edited tree file rebuilds the library.
file(READ "${INPUT}" tree_text)
set(delimiter "kelvo_tree")
string(FIND "${tree_text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter )${delimiter}\"")
endif()
file(WRITE "${OUTPUT}.new"
  "// Generated from default_tree.txt by embed_tree.cmake; do not edit.\n"
  "#include \"default_tree.hpp\"\n\n"
  "namespace kelvo::sim {\n"
  "const char kDefaultTreeText[] = R\"${delimiter}(${tree_text})${delimiter}\";\n"
  "const size_t kDefaultTreeSize = sizeof kDefaultTreeText - 1;\n"
  "}  // namespace kelvo::sim\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
