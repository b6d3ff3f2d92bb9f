#!/usr/bin/env bash
# Builds the JSON reader fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ and runs it for the given number of seconds
# (default 60) from a small seed corpus. Exits non-zero when the fuzzer finds a crash, a leak,
# a time-out or undefined behaviour; the failing input is left in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
out=build-fuzz
mkdir -p "$out/corpus" "$out/seeds"

# The settings record's source is not needed: its declaration (in the header) is what the
# reader uses. The other sources are the reader, the writer and the base helpers they call.
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc tests/fuzz/json_reader_fuzz.cpp \
  src/json/reader.cpp src/json/writer.cpp src/base/text.cpp src/base/time.cpp \
  $(pkg-config --libs icu-uc) -lfmt \
  -o "$out/json_reader_fuzz"

seed() { printf '%s' "$2" > "$out/seeds/$1"; }
seed empty ''
seed catalogue '{"items":[{"id":"a","size":3,"tags":["x","y"],"kind":"still","ratio":1.5e-3},["b",null,[],{"audio":null},-2,9]],"grid":[[1,-2],[]],"first":{"id":"z"}}'
seed answer '{"access_token":"t\u00e9\ud83d\ude00","flag":true,"other":{"deep":[1,2.5,null,"s"]},"x":1,"x":2}'
seed settings '{"api_endpoint":"https://a","api_key":"k","default_project_id":"p","max_concurrent_jobs":2,"cache_directory":"/c","cache_max_size_gb":50,"hardware_encoder":"None","auto_detect_hardware":true,"process_with_azure":false,"proxy_save_location":{"Custom":null},"accounts":[["a","b"],{"id":"c","name":"d","permission":null}]}'
seed settings_array '["https://a","k","p",2,"/c",50,"Nvenc",true]'
seed job '{"id":"j","source_path":"/m/a.mov","proxy_path":null,"file_size":1,"proxy_file_size":null,"status":"pending","progress":0.0,"error_message":null,"project_id":"p","created_at":"2024-05-01T09:30:12.345Z","updated_at":"2024-05-01T09:30:12Z","upload_id":null,"upload_progress":[1,2,[1],null],"hardware_encoder":"Qsv","source_metadata":{"b":[1e300,-0.0]},"media_id":null,"processing_mode":"normal","process_with_azure":false,"job_type":"hires","matched_proxy_id":null,"output_directory":null,"upload_source_after_proxy":false}'
seed progress '{"uploaded_bytes":200,"total_bytes":500,"completed_parts":[1,2],"current_part":3}'
seed numbers '[0,-0,1e400,18446744073709551616,-9223372036854775809,1.7976931348623157e308,5e-324,01,1.,-]'
seed deep '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[{"a":[{"b":[]}]}]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]'

cat > "$out/json.dict" <<'DICT'
"{"
"}"
"["
"]"
":"
","
"\""
"\\u"
"\\ud800\\udc00"
"true"
"false"
"null"
"-"
"1e"
"0."
"\"items\""
"\"id\""
"\"token\""
"\"access_token\""
"\"api_endpoint\""
"\"process_with_azure\""
"\"default_process_with_azure\""
"\"hardware_encoder\""
"\"accounts\""
"\"created_at\""
"\"upload_progress\""
DICT

"$out/json_reader_fuzz" "$out/corpus" "$out/seeds" \
  -dict="$out/json.dict" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$out/" -print_final_stats=1
