#!/usr/bin/env bash
# Runs the fuzz targets (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) from small
# seed corpora: the JSON reader for the first argument's number of seconds (default 60), then the
# readers of the service's answers for the second's (default 20), then the command dispatcher for
# the third's (default 20). Exits non-zero when a fuzzer finds a crash, a leak, a time-out or
# undefined behaviour; the failing input is left in build-fuzz/.
#
# The targets come from the CMake build named by QUILLFERN_FUZZ_BUILD, which must be a clang build
# with QUILLFERN_SANITIZE=ON and QUILLFERN_FUZZ=ON (the test run passes its sanitizer build). When
# it is not set, a build of that kind is made in build-fuzz/cmake.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
answer_seconds="${2:-20}"
command_seconds="${3:-20}"
out=build-fuzz
mkdir -p "$out/corpus" "$out/seeds" "$out/answer-corpus" "$out/answer-seeds" "$out/command-corpus" "$out/command-seeds"

build="${QUILLFERN_FUZZ_BUILD:-}"
if [ -z "$build" ]; then
  build="$out/cmake"
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DQUILLFERN_SANITIZE=ON -DQUILLFERN_FUZZ=ON -DQUILLFERN_BUILD_CPP_TESTS=OFF -DQUILLFERN_BUILD_UI=OFF \
    -DQUILLFERN_BUILD_WINDOW=OFF -DQUILLFERN_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target fuzz_targets -j "${FUZZ_JOBS:-$(nproc)}"
fuzzers="$build/tests"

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
"\"data\""
"\"uploadId\""
"\"partNumber\""
"\"presignedUrls\""
"\"totalChunks\""
"\"2fa_required\""
DICT

# Each fuzzer runs on one core: the JSON reader's run goes on beside the other two, which run one
# after the other; its output is shown when it ends.
"$fuzzers/json_reader_fuzz" "$out/corpus" "$out/seeds" \
  -dict="$out/json.dict" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$out/" -print_final_stats=1 >"$out/json_reader_fuzz.log" 2>&1 &
json_fuzzer=$!
trap 'kill "$json_fuzzer" 2>/dev/null || true' EXIT

answer() { printf '%s' "$2" > "$out/answer-seeds/$1"; }
answer empty ''
answer sign_in '{"id":"u1","token":"t","name":"N","email":"e@x","avatar":null,"account_id":"a","account_name":"A","2fa_required":false,"more":[1,{"x":null}]}'
answer user '{"data":{"name":"N","email":"e","avatar":"http://a/b.png","account_id":"a","accounts":[{"id":"a","name":"A","permission":"admin"},{"id":"b","name":"B","permission":null}]}}'
answer projects '{"data":[{"id":"p1","name":"P","account_name":"A","permission":{"role":"editor","edit":true}},{"id":"p2"}]}'
answer versions '{"data":{"min_version":"1.2.3","min_agent_version":"0.9"}}'
answer download '{"url":"https://s/o?X-Sig=abc","filename":"a b.mov","type":"proxy","has_proxy":true}'
answer start '{"uploadId":"u","key":"k","projectId":"p","presignedUrls":[{"partNumber":1,"url":"https://s/1"},{"partNumber":2,"url":"https://s/2"}],"totalChunks":2,"currentBatch":1,"totalBatches":1,"dynamicConfig":{"chunkSize":10485760,"batchSize":10,"category":"small"}}'
answer next '{"presignedUrls":[{"partNumber":18446744073709551615,"url":""}],"hasMoreBatches":true}'
answer resume '{"missingParts":[{"partNumber":3,"url":"https://s/3"}],"uploadedParts":[1,2],"totalChunks":3}'
answer status '{"success":true,"totalParts":3,"totalChunks":3,"progressPercent":66.7}'
answer complete '{"message":"ok","location":"https://s/o","key":"k"}'
answer media '{"data":{"id":"m1"}}'
answer media_list '{"data":[{"id":"m1","filename":"a.mov"},{"id":null,"filename":null}]}'

"$fuzzers/service_answer_fuzz" "$out/answer-corpus" "$out/answer-seeds" \
  -dict="$out/json.dict" -max_total_time="$answer_seconds" -max_len=8192 -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$out/answer-" -print_final_stats=1

# A call per seed: the command's name, a newline, its arguments.
command() { printf '%s\n%s' "$2" "$3" > "$out/command-seeds/$1"; }
command none 'get_all_jobs' ''
command unknown 'no_such_command' '{}'
command host 'plugin:dialog|open' '{"multiple":true,"directory":false}'
command add 'add_files_to_queue' '{"paths":["/nonexistent/a b.mov","/etc/hostname",""],"projectId":"p","processingMode":"normal","processWithAzure":false,"outputDirectory":null,"uploadSourceAfterProxy":true}'
command hires 'add_hires_file_to_queue' '{"path":"/nonexistent/x.mxf","projectId":"p","matchedProxyId":"m","processWithAzure":true}'
command match 'check_hires_proxy_match' '{"filename":"x.mxf","projectId":"p"}'
command retry 'retry_job' '{"jobId":"j"}'
command cancel 'cancel_job' '{"jobId":"00000000-0000-4000-8000-000000000000"}'
command remove 'remove_job' '{"jobId":""}'
command upload 'upload_processed_jobs_with_settings' '{"jobIds":["a","b"],"projectId":"p","processWithAzure":false}'
command settings 'save_settings' '{"settings":{"api_endpoint":"http://127.0.0.1:1","api_key":"k","default_project_id":"p","max_concurrent_jobs":0,"cache_directory":"","cache_max_size_gb":0,"hardware_encoder":"Nvenc","auto_detect_hardware":false,"default_process_with_azure":true,"last_used_project_id":null,"save_proxy_locally":false,"proxy_save_location":"Custom","custom_proxy_folder":"","user_name":null,"user_email":null,"user_avatar":null,"show_debug_logs":true,"active_account_id":null,"accounts":[{"id":"a","name":"A","permission":null}]}}'
command last_project 'save_last_used_project' '{"projectId":"p"}'
command sign_in 'sign_in' '{"email":"a@b","password":"p"}'
command second 'sign_in_2fa' '{"jwt":"a.b.c","code":"123456"}'
command switch 'switch_account' '{"accountId":"acct-2"}'
command endpoint 'test_api_connection' '{"endpoint":"http://127.0.0.1:1","apiKey":"qfk_x"}'
command media 'get_project_media' '{"projectId":"p"}'
command link 'get_download_url' '{"projectId":"p","mediaId":"m","downloadType":"proxy"}'
command share 'resolve_share_link' '{"linkOrToken":"https://x/share/t?y=1#z"}'
command open 'open_media_in_browser' '{"projectId":"p","mediaId":"m"}'
command downloads 'queue_downloads' '{"items":[{"media_id":"m","filename":"../x"},{"media_id":"n","filename":"a.mov"}],"projectId":"p","destination":"/nonexistent","downloadType":"original"}'
command shared 'queue_shared_downloads' '{"items":[{"filename":"/etc/passwd"}],"shareToken":"t","destination":"/nonexistent/shared","downloadType":"proxy"}'
command download_control 'pause_download' '{"jobId":"d"}'

cat > "$out/command.dict" <<'DICT'
"get_all_jobs"
"add_files_to_queue"
"save_settings"
"queue_downloads"
"start_processing"
"start_downloads"
"resume_download"
"retry_download"
"plugin:"
"\"jobId\""
"\"jobIds\""
"\"projectId\""
"\"paths\""
"\"items\""
"\"settings\""
"\"destination\""
"\"downloadType\""
"\"linkOrToken\""
"\"processingMode\""
"\"processWithAzure\""
"null"
"true"
DICT

# Leak checks are off: the agent's shared state lives for the whole run, as in the program.
ASAN_OPTIONS=detect_leaks=0 "$fuzzers/command_args_fuzz" "$out/command-corpus" "$out/command-seeds" \
  -dict="$out/command.dict" -max_total_time="$command_seconds" -max_len=4096 -timeout=120 \
  -rss_limit_mb=4096 -artifact_prefix="$out/command-" -print_final_stats=1

json_status=0
wait "$json_fuzzer" || json_status=$?
echo "--- the JSON reader's fuzzer ($out/json_reader_fuzz.log)"
cat "$out/json_reader_fuzz.log"
exit "$json_status"
