# cmake -DMODULE=<module.so> -DOUT=<file.rsp> -P module_needs.cmake
# Writes one "-Wl,--undefined=<symbol>" per program function the module calls,
# so the executable's link keeps (and exports) them even when nothing else uses them.
execute_process(COMMAND nm -D --undefined-only ${MODULE} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm ${MODULE} failed")
endif()
string(REGEX MATCHALL "_Z(TV|TI|TS)?NK?6korvel[A-Za-z0-9_]+" names "${syms}")
list(REMOVE_DUPLICATES names)
set(out "")
foreach(n ${names})
  string(APPEND out "-Wl,--undefined=${n}\n")
endforeach()
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
