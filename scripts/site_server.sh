# Sourced by the scripts that serve a published site on loopback (the demo, the signing-build
# check). site_server_start DIR PORT ACCESS_LOG OUTPUT_LOG starts scripts/serve_site.py in the
# background on 127.0.0.1:PORT, with its access log in ACCESS_LOG and its own output in
# OUTPUT_LOG, stops it by its pid when the script exits, and waits (at most 10 s) until the
# port accepts connections.
site_server_start() {
  python3 "$(dirname "${BASH_SOURCE[0]}")/serve_site.py" "$1" "$2" "$3" >"$4" 2>&1 &
  SITE_SERVER=$!
  trap 'kill "$SITE_SERVER" 2>/dev/null || true; wait "$SITE_SERVER" 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the site server on 127.0.0.1:$2 did not start; see $4" >&2
  return 1
}
