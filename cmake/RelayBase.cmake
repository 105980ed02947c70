# A relay base that is not a bare wss origin would give connection URLs with a
# doubled slash or a path the relay does not know; refuse it before anything is built.
function(zorvane_check_relay_base value)
  set(host "([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*")
  set(ipv6 "\\[[0-9A-Fa-f:.]+\\]")
  if(NOT value MATCHES "^wss://(${host}|${ipv6})(:([0-9]+))?$")
    message(FATAL_ERROR
      "ZORVANE_RELAY_BASE='${value}' is not a relay base URL. "
      "Give wss://host or wss://host:port, with no path and no trailing slash "
      "(for example -DZORVANE_RELAY_BASE=wss://relay.example.net).")
  endif()
  if(value MATCHES ":([0-9]+)$")
    set(port "${CMAKE_MATCH_1}")
    if(port LESS 1 OR port GREATER 65535 OR port MATCHES "^0")
      message(FATAL_ERROR "ZORVANE_RELAY_BASE='${value}': the port must be a number from 1 to 65535.")
    endif()
  endif()
endfunction()
