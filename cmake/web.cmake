# korvel_web_embed(): builds the web reader (`npm run build` in web/, output
# web/dist) and embeds a copy of dist as the library korvel_webdist, reachable
# through korvel::web::Files(). When the reader cannot be built (no
# package.json, no npm, no node_modules, a failing build) an empty set is
# embedded and the router logs frontend_embed_failed at start.
set(KORVEL_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(KORVEL_WEB_BUILD_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/web_build.cmake)
function(korvel_web_embed)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/webdist)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/webdist.stamp)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/korvel_webdist_embedded.cpp)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS
    ${KORVEL_WEB_DIR}/src/* ${KORVEL_WEB_DIR}/public/* ${KORVEL_WEB_DIR}/scripts/*)
  foreach(f index.html package.json package-lock.json vite.config.ts tsconfig.json)
    if(EXISTS ${KORVEL_WEB_DIR}/${f})
      list(APPEND inputs ${KORVEL_WEB_DIR}/${f})
    endif()
  endforeach()
  find_program(KORVEL_NPM npm)
  # Scripts, styles, pages and the manifest are compressed once here (gzip
  # and Brotli copies beside each file), never per request.
  if(NOT TARGET korvel_precompress)
    pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
    add_executable(korvel_precompress ${CMAKE_SOURCE_DIR}/cmake/precompress.cpp)
    target_link_libraries(korvel_precompress PRIVATE ZLIB::ZLIB PkgConfig::BROTLIENC)
  endif()
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${KORVEL_WEB_DIR} -DOUT=${out} -DNPM=${KORVEL_NPM} -DSTAMP=${stamp}
            -P ${KORVEL_WEB_BUILD_SCRIPT}
    COMMAND $<TARGET_FILE:korvel_precompress> ${out}
    DEPENDS ${inputs} ${KORVEL_WEB_BUILD_SCRIPT} korvel_precompress
    COMMENT "Building the web reader")
  # The file list changes with every build (hashed names), so the embedding
  # depends on the build's stamp only, not on a list globbed at configure time.
  add_custom_command(
    OUTPUT ${gen}
    COMMAND ${CMAKE_COMMAND} -DDIR=${out} -DOUT=${gen} -DNS=korvel::web -P ${KORVEL_EMBED_SCRIPT}
    DEPENDS ${stamp} ${KORVEL_EMBED_SCRIPT}
    COMMENT "Embedding the web reader")
  add_library(korvel_webdist STATIC ${gen})
  target_include_directories(korvel_webdist PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
