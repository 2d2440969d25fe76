# The console's input layer: key decoder, formatted entries and the slot
# number parser. Their sources are compiled in directly: the console library
# as a whole needs the driver and the adapter, these three need nothing.
tavlo_fuzz_target(fuzz_console fuzz_console.cpp
  ${PROJECT_SOURCE_DIR}/console/src/io/keys.cpp
  ${PROJECT_SOURCE_DIR}/console/src/io/entry.cpp
  ${PROJECT_SOURCE_DIR}/console/src/string2ulong.cpp)
target_include_directories(fuzz_console PRIVATE ${PROJECT_SOURCE_DIR}/console/src)
