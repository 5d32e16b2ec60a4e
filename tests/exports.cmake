# Checks what libquor.so offers and needs at run time (cmake -P).
#   -DCHECK=exports  the dynamic symbol table defines exactly the public interface
#   -DCHECK=needed   no C++ or compiler runtime among the NEEDED libraries
#   -DLIBRARY=path -DNM=tool -DREADELF=tool -DSANITIZED=0|1 [-DPUBLIC_NAMES=a,b,c]
# Prints "SKIPPED: ..." (the test's skip pattern) when a tool is missing.

# The public interface; the load and unload entries may appear as well.
set(public_names
  socket_init socket_listen socket_accept set_socket_nonblocking
  socket_connect socket_connect_timeo socket_connect2
  send_message_to_client send_message_to_client_notruncate
  send_ok_to_client send_error_to_client
  recv_message recv_message_cred mark_socket_for_cred
  quor_socket_clean
  send_message_to_server send_message_to_server_wd
  send_message_to_server2 send_message_to_server2_wd
  quor_header_hton quor_header_ntoh quor_swap_src_dst
  log_add quor_syslog_use_get quor_board_state)
set(optional_names _init _fini)
# Another library of the tree names its own interface: -DPUBLIC_NAMES=a,b,c.
if(DEFINED PUBLIC_NAMES)
  string(REPLACE "," ";" public_names "${PUBLIC_NAMES}")
endif()

# Run-time dependencies the library may have: the C library with its threads,
# the two platform libraries and, in sanitizer builds, the sanitizer runtimes.
set(allowed_needed "^(libc|libpthread|ld-linux[^.]*|ld)\\.so" "^libclockgettime\\.so$" "^libballoc\\.so$")
if(SANITIZED)
  list(APPEND allowed_needed "^lib(asan|ubsan|tsan)\\.so")
endif()

function(run_tool)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}): ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  set(tool_lines "${lines}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "library ${LIBRARY} does not exist")
endif()

if(CHECK STREQUAL "exports")
  set(tool_variable NM)
elseif(CHECK STREQUAL "needed")
  set(tool_variable READELF)
else()
  message(FATAL_ERROR "unknown CHECK '${CHECK}'")
endif()
set(tool "${${tool_variable}}")
if(tool STREQUAL "" OR tool MATCHES "-NOTFOUND$")
  message("SKIPPED: no ${tool_variable} tool configured")
  return()
endif()
if(NOT IS_ABSOLUTE "${tool}")
  find_program(tool_path "${tool}")
  set(tool "${tool_path}")
endif()
if(NOT EXISTS "${tool}")
  message("SKIPPED: ${tool_variable} tool ${${tool_variable}} not found")
  return()
endif()

if(CHECK STREQUAL "exports")
  run_tool("${tool}" -D --defined-only "${LIBRARY}")
  set(defined "")
  foreach(line IN LISTS tool_lines)
    # "<address> <type> <name>[@[@]<version>]"
    if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
      list(APPEND defined "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(unexpected "${defined}")
  if(unexpected)
    list(REMOVE_ITEM unexpected ${public_names} ${optional_names})
  endif()
  set(missing "${public_names}")
  if(defined)
    list(REMOVE_ITEM missing ${defined})
  endif()
  if(unexpected OR missing)
    message(FATAL_ERROR "exported but not public: [${unexpected}]\npublic but not exported: [${missing}]")
  endif()
  list(LENGTH defined count)
  message("${count} defined dynamic symbols, all public")
else()
  run_tool("${tool}" -d "${LIBRARY}")
  set(refused "")
  foreach(line IN LISTS tool_lines)
    if(line MATCHES "\\(NEEDED\\).*\\[([^]]+)\\]")
      set(needed "${CMAKE_MATCH_1}")
      set(allowed FALSE)
      foreach(pattern IN LISTS allowed_needed)
        if(needed MATCHES "${pattern}")
          set(allowed TRUE)
        endif()
      endforeach()
      if(NOT allowed)
        list(APPEND refused "${needed}")
      endif()
      message("NEEDED ${needed}")
    endif()
  endforeach()
  if(refused)
    message(FATAL_ERROR "run-time dependencies the library must not have: [${refused}]")
  endif()
endif()
