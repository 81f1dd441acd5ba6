#!/bin/sh
# The hub's installer: downloads the host program (its name is the hub's
# command name, `tavik` by default), verifies its checksum, starts it and links
# this machine to the hub. Every command it tells the person to run is one that
# runs as printed: the plain name when that finds this copy, else its path.
#
# Everything runs from `main`, called on the very last line: a download cut
# short leaves a script that defines functions and runs nothing.
set -eu
umask 077

say() { printf '\033[1m%s\033[0m\n' "$*"; }
fail() { printf '\033[31m%s:\033[0m %s\n' "${CLI:-tavik}" "$*" >&2; exit 1; }

# Second word of "{program} --version", empty when it does not run.
version_of() { "$1" --version 2>/dev/null | awk '{print $2; exit}' || true; }

# True when version $1 is newer than $2 (numeric fields; an empty one is oldest).
newer() {
  [ -n "$1" ] || return 1
  [ -n "$2" ] || return 0
  awk -v a="$1" -v b="$2" 'BEGIN {
    na = split(a, x, "."); nb = split(b, y, "."); n = na > nb ? na : nb
    for (i = 1; i <= n; i++) {
      p = (i <= na) ? x[i] + 0 : 0; q = (i <= nb) ? y[i] + 0 : 0
      if (p > q) exit 0
      if (p < q) exit 1
    }
    exit 1
  }'
}

# A field of "{program} status --json": the first line "  \"key\": value" with two spaces.
status_field() {
  printf '%s\n' "$STATUS" | sed -n "s/^  \"$1\": \"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}\$/\1/p" | sed -n 1p
}

# The user service of this name that runs another copy (a packaged install's
# in /usr/lib, or one the person wrote): its file, empty when there is none.
other_unit() {
  for f in "${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user/$UNIT" /etc/systemd/user/"$UNIT" \
    /usr/local/lib/systemd/user/"$UNIT" /usr/lib/systemd/user/"$UNIT" /lib/systemd/user/"$UNIT"; do
    [ -f "$f" ] || continue
    grep -q "^ExecStart=\"\{0,1\}$BIN\"\{0,1\} " "$f" && return 0
    printf '%s\n' "$f"
    return 0
  done
}

# Never replaces another install's service behind the person's back: says it
# is there and starts the daemon through it (TAVIK_REPLACE_SERVICE=1 replaces it).
start_daemon() {
  if [ -n "${TAVIK_NO_SERVICE:-}" ]; then
    "$BIN" start
    return
  fi
  unit_file="$(other_unit)"
  if [ -n "$unit_file" ] && [ "${TAVIK_REPLACE_SERVICE:-}" != "1" ]; then
    say "The user service $unit_file runs another copy of $CLI; it stays as it is (TAVIK_REPLACE_SERVICE=1 replaces it)"
    timeout 20 systemctl --user start "$UNIT" >/dev/null 2>&1 || "$BIN" start
    return
  fi
  "$BIN" service install || "$BIN" start
}

main() {
  HUB_URL="__HUB_URL__"
  CONNECT_ARGS="__CONNECT_ARGS__"
  # The code or token goes to `connect` on its standard input, never on a command line.
  CONNECT_SECRET="__CONNECT_SECRET__"
  APP_NAME="__APP_NAME__"
  CLI="__CLI_NAME__"
  UNIT="__SERVICE_UNIT__"
  [ "$HUB_URL" = "__HUB""_URL__" ] && HUB_URL=""
  [ "$CONNECT_ARGS" = "__CONNECT""_ARGS__" ] && CONNECT_ARGS=""
  [ "$CONNECT_SECRET" = "__CONNECT""_SECRET__" ] && CONNECT_SECRET=""
  [ "$APP_NAME" = "__APP""_NAME__" ] && APP_NAME=""
  [ "$CLI" = "__CLI""_NAME__" ] && CLI="tavik"
  [ "$UNIT" = "__SERVICE""_UNIT__" ] && UNIT="$CLI.service"
  [ -n "${TAVIK_HUB_URL:-}" ] && HUB_URL="$TAVIK_HUB_URL"
  if [ -n "${TAVIK_CONNECT_ARGS:-}" ]; then
    CONNECT_ARGS="$TAVIK_CONNECT_ARGS"
    CONNECT_SECRET=""
  fi
  INSTALL_DIR="${TAVIK_INSTALL_DIR:-}"
  [ -n "$INSTALL_DIR" ] || INSTALL_DIR="$HOME/.tavik/bin"
  BIN="$INSTALL_DIR/$CLI"
  RELEASES="${TAVIK_RELEASES_URL:-}"
  [ -n "$RELEASES" ] || RELEASES="https://tavik.dev/releases/latest/download"

  if [ "$(id -u)" = "0" ] && [ "${TAVIK_ALLOW_ROOT:-}" != "1" ]; then
    fail "do not run this installer with sudo; agents run as your user (TAVIK_ALLOW_ROOT=1 overrides)"
  fi

  HUB_URL="${HUB_URL%/}"
  case "$HUB_URL" in
    "" | https://*) ;;
    http://localhost | http://localhost:* | http://localhost/*) ;;
    http://127.0.0.1 | http://127.0.0.1:* | http://127.0.0.1/*) ;;
    "http://[::1]" | "http://[::1]:"* | "http://[::1]/"*) ;;
    *) [ "${TAVIK_ALLOW_HTTP:-}" = "1" ] || fail "the hub address must use HTTPS: $HUB_URL (TAVIK_ALLOW_HTTP=1 overrides)" ;;
  esac

  command -v curl >/dev/null 2>&1 || fail "curl is required"

  uname_s="$(uname -s)"
  [ "$uname_s" = Linux ] || fail "$CLI runs on Linux only; this machine runs $uname_s"
  os=linux
  uname_m="$(uname -m)"
  case "$uname_m" in
    arm64 | aarch64) arch=arm64 ;;
    x86_64 | amd64) arch=x64 ;;
    *) fail "unsupported CPU: $uname_m" ;;
  esac
  target="$os-$arch"

  say "Installing $CLI ($target) into $INSTALL_DIR"
  mkdir -p "$INSTALL_DIR"
  tmp="$(mktemp "$INSTALL_DIR/.$CLI.XXXXXX")"
  trap 'rm -f "$tmp"' EXIT
  trap 'rm -f "$tmp"; exit 130' INT
  trap 'rm -f "$tmp"; exit 143' TERM

  if [ -n "${TAVIK_DOWNLOAD_URL:-}" ]; then
    url="$TAVIK_DOWNLOAD_URL"
  elif [ -n "$HUB_URL" ]; then
    url="$HUB_URL/download/$target"
  else
    url="$RELEASES/tavik-$target"
  fi

  curl -fL --retry 3 --connect-timeout 20 --progress-bar -o "$tmp" "$url" || fail "download failed: $url"

  want="$(curl -fsSL --retry 3 --connect-timeout 20 "$url.sha256" 2>/dev/null | awk '{print $1; exit}' || true)"
  if [ -n "$want" ]; then
    got="$(sha256sum "$tmp" | awk '{print $1}')"
    [ "$got" = "$want" ] || fail "checksum mismatch for $url"
  elif [ -z "${TAVIK_DOWNLOAD_URL:-}" ]; then
    fail "no checksum published for $url"
  fi

  chmod 755 "$tmp"
  new_version="$(version_of "$tmp")"
  [ -n "$new_version" ] || fail "the downloaded binary does not run on this machine"
  old_version=""
  [ -x "$BIN" ] && old_version="$(version_of "$BIN")"
  if [ -z "${TAVIK_FORCE:-}" ] && newer "$old_version" "$new_version"; then
    say "Keeping $CLI $old_version (newer than $new_version from $url)"
    rm -f "$tmp"
  else
    mv -f "$tmp" "$BIN"
  fi
  trap - EXIT INT TERM

  if [ -z "${TAVIK_NO_MODIFY_PATH:-}" ]; then
    case ":$PATH:" in
      *":$INSTALL_DIR:"*) ;;
      *)
        for rc in "$HOME/.zshrc" "$HOME/.bashrc" "$HOME/.profile"; do
          if [ -f "$rc" ] && ! grep -qF "$INSTALL_DIR" "$rc"; then
            # $PATH is left for the shell that reads the file.
            # shellcheck disable=SC2016
            printf '\n# %s\nexport PATH="%s:$PATH"\n' "$CLI" "$INSTALL_DIR" >>"$rc"
          fi
        done
        ;;
    esac
  fi

  # The name the hints use: the plain one only when it runs this copy.
  if [ "$(command -v "$CLI" 2>/dev/null || true)" = "$BIN" ]; then HINT="$CLI"; else HINT="$BIN"; fi

  "$BIN" agents || true

  STATUS="$("$BIN" status --json 2>/dev/null || true)"
  running="$(status_field running)"
  version="$(status_field version)"
  daemon_version="$(status_field daemon_version)"
  busy="$(status_field busy)"
  case "$busy" in "" | null) busy=0 ;; esac
  restarted=""
  if [ "$running" = "true" ] && [ "$version" != "$daemon_version" ]; then
    if [ "$busy" -gt 0 ] 2>/dev/null; then
      say "The running $CLI $daemon_version has $busy turn(s) in progress; it moves to $version on its next restart"
      echo "  $HINT stop && $HINT start   # restart now (ends running turns)"
    else
      "$BIN" stop >/dev/null 2>&1 || true
      start_daemon
      restarted=1
    fi
  fi

  if [ -z "$HUB_URL" ]; then
    say "$CLI installed: $BIN"
    echo "  $HINT run claude \"hello\"                     # the daemon starts on first use"
    echo "  $HINT connect <hub url> --code <pairing code>  # link this machine to a web app"
    exit 0
  fi

  say "Linking this machine to $HUB_URL"
  if [ "$running" != "true" ] && [ -z "$restarted" ]; then
    start_daemon
  fi

  set --
  [ -n "$CONNECT_SECRET" ] && set -- -
  [ -n "$APP_NAME" ] && set -- "$@" --app-name "$APP_NAME"
  # The arguments are split at blanks on purpose.
  # shellcheck disable=SC2086
  if [ -n "$CONNECT_SECRET" ]; then
    printf '%s\n' "$CONNECT_SECRET" | "$BIN" connect "$HUB_URL" $CONNECT_ARGS "$@" || exit $?
  else
    "$BIN" connect "$HUB_URL" $CONNECT_ARGS "$@" || exit $?
  fi

  say "Done. This machine is now available at $HUB_URL"
  echo "  $HINT status        # daemon + hub link"
  echo "  $HINT run claude \"hello\""

  if [ -z "${TAVIK_NO_OPEN:-}" ]; then
    if command -v open >/dev/null 2>&1; then
      open "$HUB_URL/" >/dev/null 2>&1 || true
    elif command -v xdg-open >/dev/null 2>&1 && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
      xdg-open "$HUB_URL/" >/dev/null 2>&1 || true
    fi
  fi
}

main "$@"
