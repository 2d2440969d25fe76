# tavlo-scpid's SCPI layer: the parser alone, and a whole connection (the
# session with the shared layer, the driver and the simulated bus, linked
# statically as the other targets do).
tavlo_fuzz_target(fuzz_scpi_parser fuzz_scpi_parser.cpp ${PROJECT_SOURCE_DIR}/server/src/scpi/parser.cpp
  ${PROJECT_SOURCE_DIR}/common/src/text.cpp)
target_include_directories(fuzz_scpi_parser PRIVATE ${PROJECT_SOURCE_DIR}/server/src ${PROJECT_SOURCE_DIR}/common/include)

# The SCPI layer with the shared layer's objects, as both connection-level targets compile it.
set(scpi_layer
  ${PROJECT_SOURCE_DIR}/server/src/scpi/parser.cpp
  ${PROJECT_SOURCE_DIR}/server/src/scpi/session.cpp
  ${PROJECT_SOURCE_DIR}/server/src/scpi/board_commands.cpp
  ${PROJECT_SOURCE_DIR}/server/src/scpi/protection_commands.cpp
  ${PROJECT_SOURCE_DIR}/server/src/scpi/board_calls.cpp
  ${PROJECT_SOURCE_DIR}/server/src/scpi/slew_commands.cpp
  ${PROJECT_SOURCE_DIR}/server/src/scpi/setup_commands.cpp
  ${PROJECT_SOURCE_DIR}/server/src/scpi/supply_commands.cpp
  ${PROJECT_SOURCE_DIR}/server/src/scpi/label_commands.cpp
  ${PROJECT_SOURCE_DIR}/server/src/scpi/list_commands.cpp
  ${PROJECT_SOURCE_DIR}/server/src/sequence/sequencer.cpp
  ${PROJECT_SOURCE_DIR}/server/src/journal/journal.cpp
  ${PROJECT_SOURCE_DIR}/server/src/instrument/instrument_journal.cpp
  ${PROJECT_SOURCE_DIR}/server/src/instrument/names_keeper.cpp
  ${PROJECT_SOURCE_DIR}/common/journal/src/journal_db.cpp
  ${PROJECT_SOURCE_DIR}/common/journal/src/journal_text.cpp
  ${PROJECT_SOURCE_DIR}/server/src/state/file_text.cpp
  ${PROJECT_SOURCE_DIR}/server/src/state/setups.cpp
  ${PROJECT_SOURCE_DIR}/server/src/protection/protection.cpp
  ${PROJECT_SOURCE_DIR}/server/src/log/log.cpp
  ${PROJECT_SOURCE_DIR}/server/src/log/client_limit.cpp
  ${PROJECT_SOURCE_DIR}/server/src/instrument/instrument.cpp
  ${PROJECT_SOURCE_DIR}/server/src/instrument/monitor.cpp
  ${PROJECT_SOURCE_DIR}/server/src/instrument/history.cpp
  ${PROJECT_SOURCE_DIR}/server/src/instrument/scheduler.cpp
  ${PROJECT_SOURCE_DIR}/server/src/instrument/ramp_plan.cpp
  ${PROJECT_SOURCE_DIR}/server/src/instrument/ramps.cpp
  ${PROJECT_SOURCE_DIR}/server/src/instrument/recall.cpp
  $<TARGET_OBJECTS:tavlo_common_objects>)
tavlo_fuzz_target(fuzz_scpi_connection fuzz_scpi_connection.cpp
  ${scpi_layer})
find_package(SQLite3 REQUIRED)
target_include_directories(fuzz_scpi_connection PRIVATE ${PROJECT_SOURCE_DIR}/server/src ${PROJECT_SOURCE_DIR}/common/include
  ${PROJECT_SOURCE_DIR}/common/journal/include ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(fuzz_scpi_connection PRIVATE tavlo_driver korvan_core nlohmann_json::nlohmann_json SQLite::SQLite3)



# The web page's HTTP side: Beast's parser and the server's routing over arbitrary bytes, built from the
# sources as the SCPI targets are (the libraries' targets would link the shared libraries).
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
set(http_dir ${PROJECT_SOURCE_DIR}/server/src/http)
set_source_files_properties(${CMAKE_BINARY_DIR}/server/src/http/web_assets.cpp PROPERTIES GENERATED TRUE)
tavlo_fuzz_target(fuzz_http_request fuzz_http_request.cpp
  ${http_dir}/web_server.cpp ${http_dir}/http_session.cpp ${http_dir}/viewer.cpp ${http_dir}/routes.cpp
  ${http_dir}/security.cpp ${http_dir}/set_request.cpp ${http_dir}/lxi_identification.cpp
  ${http_dir}/board_json.cpp ${http_dir}/metrics.cpp ${http_dir}/history_document.cpp
  ${http_dir}/sequence_json.cpp ${http_dir}/sequence_route.cpp ${http_dir}/journal_query.cpp
  ${http_dir}/journal_route.cpp ${PROJECT_SOURCE_DIR}/common/src/options.cpp
  ${CMAKE_BINARY_DIR}/server/src/http/web_assets.cpp
  ${PROJECT_SOURCE_DIR}/server/src/net/listener.cpp
  ${PROJECT_SOURCE_DIR}/server/src/net/clients.cpp
  ${PROJECT_SOURCE_DIR}/server/src/net/endpoint.cpp
  ${scpi_layer})
add_dependencies(fuzz_http_request tavlo_web_assets)
target_compile_definitions(fuzz_http_request PRIVATE BOOST_BEAST_USE_STD_STRING_VIEW)
target_include_directories(fuzz_http_request PRIVATE ${PROJECT_SOURCE_DIR}/server/src ${http_dir}
  ${PROJECT_SOURCE_DIR}/common/include ${PROJECT_SOURCE_DIR}/common/journal/include ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(fuzz_http_request PRIVATE tavlo_driver korvan_core nlohmann_json::nlohmann_json Boost::boost
  SQLite::SQLite3)
