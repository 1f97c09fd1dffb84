# Run by CTest (test "layer_includes"): the build refuses an include against
# the layer order. For every layer, a file compiled with that layer's include
# flags reaches a header of its own layer and of every layer below, and does
# not find a header of any layer above ("file not found"), so such an include
# fails to build.
#
# Given: COMPILER, WORK_DIR, LAYERS (joined with "|"), and for each layer
# INCLUDES_<layer>, DEFINES_<layer> (joined with "|") and HEADER_<layer>
# (one header of the layer, as an include names it).

string(REPLACE "|" ";" layers "${LAYERS}")
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures "")
set(checked 0)

function(preprocess layer header result_var output_var)
  string(REPLACE "|" ";" includes "${INCLUDES_${layer}}")
  string(REPLACE "|" ";" defines "${DEFINES_${layer}}")
  set(flags -std=c++20 -fPIC -E -o /dev/null)
  foreach(dir ${includes})
    list(APPEND flags "-I${dir}")
  endforeach()
  foreach(define ${defines})
    list(APPEND flags "-D${define}")
  endforeach()
  string(MAKE_C_IDENTIFIER "${layer}_${header}" name)
  set(probe ${WORK_DIR}/${name}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  execute_process(COMMAND ${COMPILER} ${flags} ${probe}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

list(LENGTH layers count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET layers ${i} layer)
  foreach(j RANGE ${last})
    list(GET layers ${j} other)
    set(header "${HEADER_${other}}")
    if(NOT header)
      message(FATAL_ERROR "No header given for layer ${other}")
    endif()
    preprocess(${layer} "${header}" result output)
    math(EXPR checked "${checked} + 1")
    if(j LESS_EQUAL i)
      if(NOT result EQUAL 0)
        list(APPEND failures "${layer} cannot include ${header} (layer ${other}, not above it):\n${output}")
      endif()
    else()
      if(result EQUAL 0)
        list(APPEND failures "${layer} includes ${header} of the layer above it (${other}) and builds")
      elseif(NOT output MATCHES "'${header}' file not found")
        list(APPEND failures "${layer} including ${header} (${other}) fails, but not for want of the header:\n${output}")
      endif()
    endif()
  endforeach()
endforeach()

if(failures)
  string(JOIN "\n" text ${failures})
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "${checked} includes checked over ${count} layers")
