# Sourced by the benchmarks: one nginx process serving a directory on 127.0.0.1.
#   nginx_start ROOT WORK   starts it (config, logs and temp dirs in WORK); sets NGINX_PID, PORT;
#                           NGINX_SERVER_EXTRA (directives) goes into its server block;
#                           with NGINX_TLS_CERT and NGINX_TLS_KEY (PEM files) the same server
#                           also listens for TLS on 127.0.0.1:TLS_PORT
#   nginx_stop              stops it by its pid (SIGTERM, then SIGKILL after 5 s)
# Needs NGINX (default /usr/sbin/nginx), CURL (default /usr/bin/curl) and python3.
NGINX=${NGINX:-/usr/sbin/nginx}
CURL=${CURL:-/usr/bin/curl}
NGINX_PID=
PORT=
TLS_PORT=

nginx_start() {
  local root=$1 work=$2 user_line= temp_paths m tls_lines=
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  if [ -n "${NGINX_TLS_CERT:-}" ]; then
    TLS_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    tls_lines="listen 127.0.0.1:$TLS_PORT ssl;
        ssl_certificate $NGINX_TLS_CERT;
        ssl_certificate_key $NGINX_TLS_KEY;
        ssl_protocols TLSv1.2 TLSv1.3;"
  fi
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  # Temporary paths only for the modules this nginx has; left out, they point into /var/lib.
  temp_paths="client_body_temp_path $work/tmp_body;"
  for m in proxy fastcgi uwsgi scgi; do
    "$NGINX" -V 2>&1 | grep -q -- "--without-http_${m}_module" || temp_paths+=" ${m}_temp_path $work/tmp_$m;"
  done
  cat > "$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
$user_line
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    $temp_paths
    default_type application/octet-stream;
    sendfile on;
    server {
        listen 127.0.0.1:$PORT;
        $tls_lines
        root $root;
        ${NGINX_SERVER_EXTRA:-}
    }
}
CONF
  "$NGINX" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" >"$work/console.log" 2>&1 &
  NGINX_PID=$!
  for _ in $(seq 50); do
    "$CURL" -s -o /dev/null "http://127.0.0.1:$PORT/" && return 0
    kill -0 "$NGINX_PID" 2>/dev/null || { cat "$work/error.log" "$work/console.log" >&2; return 1; }
    sleep 0.1
  done
  echo "nginx did not answer on 127.0.0.1:$PORT" >&2
  return 1
}

nginx_stop() {
  [ -n "$NGINX_PID" ] || return 0
  kill "$NGINX_PID" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$NGINX_PID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=
}
