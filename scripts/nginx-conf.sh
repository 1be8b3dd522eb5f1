# Sourced by the scripts that serve files with nginx (the demo, the scale
# benchmark).
#
# nginx_conf DIR ROOT PORT [ACCESS_LOG]: prints the configuration of an nginx
# started with -p DIR that serves the folder ROOT over http on
# 127.0.0.1:PORT, in the foreground, with its pid file, logs and temp
# folders in DIR. ACCESS_LOG is a file or "off" (default DIR/access.log).
nginx_conf() {
  local dir="$1" root="$2" port="$3" access="${4:-$1/access.log}"
  # As root, nginx's workers would run as nobody and not read the folder.
  if [ "$(id -u)" -eq 0 ]; then echo "user root;"; fi
  cat <<CONF
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log $access;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$port; root $root; }
}
CONF
}
