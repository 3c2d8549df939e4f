# korvel_embed(TARGET name DIR folder NAMESPACE ns [DEPENDS targets...])
# Turns every file under DIR into a byte array of a generated .cpp, reachable
# through <ns>::Files() as a sorted list of {path relative to DIR, bytes, mtime}.
set(KORVEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)
function(korvel_embed)
  cmake_parse_arguments(E "" "TARGET;DIR;NAMESPACE" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embedded.cpp)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${E_DIR}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DOUT=${out} -DNS=${E_NAMESPACE} -P ${KORVEL_EMBED_SCRIPT}
    DEPENDS ${files} ${KORVEL_EMBED_SCRIPT} ${E_DEPENDS}
    COMMENT "Embedding ${E_DIR}")
  add_library(${E_TARGET} STATIC ${out})
  target_include_directories(${E_TARGET} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
