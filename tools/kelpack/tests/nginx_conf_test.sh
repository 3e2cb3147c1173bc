#!/usr/bin/env bash
# The sample nginx configuration (doc/nginx-kelpack.conf) as nginx itself
# reads it: `nginx -t`, its cache in a folder of the test's own.
# Usage: nginx_conf_test.sh CONF WORK
set -euo pipefail
conf=$1 work=$2
nginx=$(command -v nginx || true)
[ -n "$nginx" ] || nginx=/usr/sbin/nginx
if [ ! -x "$nginx" ]; then echo "SKIPPED: no nginx (scripts/bootstrap installs it)"; exit 0; fi
rm -rf "$work" && mkdir -p "$work"
sed "s|/var/cache/nginx/kelpack|$work/cache|" "$conf" > "$work/nginx.conf"
cmp -s "$conf" "$work/nginx.conf" && { echo "the cache path of $conf moved; update this test"; exit 1; }
"$nginx" -t -p "$work" -c "$work/nginx.conf" -g "pid $work/nginx.pid; error_log $work/error.log;"
