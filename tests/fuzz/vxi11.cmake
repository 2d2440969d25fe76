# tavlo-scpid's VXI-11 request decoding: record marking and the XDR of calls, from untrusted bytes.
tavlo_fuzz_target(fuzz_vxi11_request fuzz_vxi11_request.cpp)
target_link_libraries(fuzz_vxi11_request PRIVATE tavlo_vxi11_rpc)
