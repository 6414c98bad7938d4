# dynamic_symbols(LIBRARY WHICH OUT): the dynamic symbols of a shared
# object as nm lists them with WHICH (--defined-only or --undefined-only),
# without address and type.
function(dynamic_symbols library which out)
  execute_process(COMMAND nm -D ${which} ${library}
    OUTPUT_VARIABLE nm_output RESULT_VARIABLE nm_result)
  if(NOT nm_result EQUAL 0)
    message(FATAL_ERROR "nm failed on ${library}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${nm_output}")
  set(symbols "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" symbol "${line}")
    list(APPEND symbols "${symbol}")
  endforeach()
  set(${out} "${symbols}" PARENT_SCOPE)
endfunction()
