# tavlo-scpid's VXI-11 request decoding: record marking and the XDR of calls, from untrusted bytes.
tavlo_fuzz_target(fuzz_vxi11_request fuzz_vxi11_request.cpp)
target_link_libraries(fuzz_vxi11_request PRIVATE tavlo_vxi11_rpc)

# Its links, lock and waits: the core and abort channels' code over socket pairs, with the SCPI layer
# (${scpi_layer}, from server.cmake, which comes first) and the network front ends' shared code, built from the
# sources as the other server targets are.
set(vxi11_dir ${PROJECT_SOURCE_DIR}/server/src/vxi11)
tavlo_fuzz_target(fuzz_vxi11_link fuzz_vxi11_link.cpp
  ${vxi11_dir}/link.cpp ${vxi11_dir}/rpc_connection.cpp ${vxi11_dir}/core_connection.cpp
  ${vxi11_dir}/intr_channel.cpp ${vxi11_dir}/server.cpp
  ${PROJECT_SOURCE_DIR}/server/src/net/listener.cpp
  ${PROJECT_SOURCE_DIR}/server/src/net/clients.cpp
  ${PROJECT_SOURCE_DIR}/server/src/net/endpoint.cpp
  ${scpi_layer})
target_include_directories(fuzz_vxi11_link PRIVATE ${vxi11_dir} ${PROJECT_SOURCE_DIR}/server/src
  ${PROJECT_SOURCE_DIR}/common/include ${PROJECT_SOURCE_DIR}/common/journal/include ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(fuzz_vxi11_link PRIVATE tavlo_vxi11_rpc tavlo_driver korvan_core nlohmann_json::nlohmann_json
  Boost::boost SQLite::SQLite3)
