# One line per fuzz target.
hub_fuzz_target(base64 base64_fuzz.cpp hubcore_base)
hub_fuzz_target(json_parse json_parse_fuzz.cpp hubcore_base)
hub_fuzz_target(request request_fuzz.cpp hubcore_ws)
hub_fuzz_target(record_json record_json_fuzz.cpp hubcore_vision hubcore_diag hubcore_wes)
hub_fuzz_target(record_toml record_toml_fuzz.cpp hubcore_base)
