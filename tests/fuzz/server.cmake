# tavlo-scpid's SCPI layer: the parser alone, and a whole connection (the
# session with the shared layer, the driver and the simulated bus, linked
# statically as the other targets do).
tavlo_fuzz_target(fuzz_scpi_parser fuzz_scpi_parser.cpp ${PROJECT_SOURCE_DIR}/server/src/scpi/parser.cpp)
target_include_directories(fuzz_scpi_parser PRIVATE ${PROJECT_SOURCE_DIR}/server/src)

tavlo_fuzz_target(fuzz_scpi_connection fuzz_scpi_connection.cpp
  ${PROJECT_SOURCE_DIR}/server/src/scpi/parser.cpp
  ${PROJECT_SOURCE_DIR}/server/src/scpi/session.cpp
  ${PROJECT_SOURCE_DIR}/server/src/scpi/board_commands.cpp
  ${PROJECT_SOURCE_DIR}/common/src/error.cpp
  ${PROJECT_SOURCE_DIR}/common/src/quantities.cpp
  ${PROJECT_SOURCE_DIR}/common/src/parse.cpp
  ${PROJECT_SOURCE_DIR}/common/src/board.cpp)
target_include_directories(fuzz_scpi_connection PRIVATE ${PROJECT_SOURCE_DIR}/server/src ${PROJECT_SOURCE_DIR}/common/include)
target_link_libraries(fuzz_scpi_connection PRIVATE tavlo_driver korvan_core)
