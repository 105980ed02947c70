# cmake -DVALUE=... -P check_relay_base.cmake : fails exactly when configuring would.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/RelayBase.cmake)
zorvane_check_relay_base("${VALUE}")
