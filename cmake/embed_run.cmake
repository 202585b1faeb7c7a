file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Namespaced symbol: a::b::name
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${SYMBOL}")
set(ns "${CMAKE_MATCH_1}")
set(name "${CMAKE_MATCH_2}")
file(WRITE ${OUTPUT} "#include <string_view>\nnamespace ${ns} {\nnamespace {\nconst char data_[] = {${bytes} '\\0'};\n}\nextern const std::string_view ${name};\nconst std::string_view ${name}(data_, ${len});\n}\n")
