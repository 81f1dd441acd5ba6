#!/bin/sh
# Tavik Relay installer: downloads tavik and verifies its checksum.
#
# Everything runs from `main`, called on the very last line: a download cut
# short leaves a script that defines functions and runs nothing.
set -eu
umask 077

say() { printf '\033[1m%s\033[0m\n' "$*"; }
fail() { printf '\033[31mtavik:\033[0m %s\n' "$*" >&2; exit 1; }

# Second word of "tavik --version", empty when it does not run.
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

# A field of "tavik status --json": the first line "  \"key\": value" with two spaces.
status_field() {
  printf '%s\n' "$STATUS" | sed -n "s/^  \"$1\": \"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}\$/\1/p" | sed -n 1p
}

start_daemon() {
  if [ -n "${TAVIK_NO_SERVICE:-}" ] || ! "$INSTALL_DIR/tavik" service install; then
    "$INSTALL_DIR/tavik" start
  fi
}

main() {
  HUB_URL="__HUB_URL__"
  CONNECT_ARGS="__CONNECT_ARGS__"
  # The code or token goes to `connect` on its standard input, never on a command line.
  CONNECT_SECRET="__CONNECT_SECRET__"
  APP_NAME="__APP_NAME__"
  [ "$HUB_URL" = "__HUB""_URL__" ] && HUB_URL=""
  [ "$CONNECT_ARGS" = "__CONNECT""_ARGS__" ] && CONNECT_ARGS=""
  [ "$CONNECT_SECRET" = "__CONNECT""_SECRET__" ] && CONNECT_SECRET=""
  [ "$APP_NAME" = "__APP""_NAME__" ] && APP_NAME=""
  [ -n "${TAVIK_HUB_URL:-}" ] && HUB_URL="$TAVIK_HUB_URL"
  if [ -n "${TAVIK_CONNECT_ARGS:-}" ]; then
    CONNECT_ARGS="$TAVIK_CONNECT_ARGS"
    CONNECT_SECRET=""
  fi
  INSTALL_DIR="${TAVIK_INSTALL_DIR:-}"
  [ -n "$INSTALL_DIR" ] || INSTALL_DIR="$HOME/.tavik/bin"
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
  case "$uname_s" in
    Darwin) os=darwin ;;
    Linux) os=linux ;;
    *) fail "unsupported OS: $uname_s" ;;
  esac
  uname_m="$(uname -m)"
  case "$uname_m" in
    arm64 | aarch64) arch=arm64 ;;
    x86_64 | amd64) arch=x64 ;;
    *) fail "unsupported CPU: $uname_m" ;;
  esac
  target="$os-$arch"

  say "Installing tavik ($target) into $INSTALL_DIR"
  mkdir -p "$INSTALL_DIR"
  tmp="$(mktemp "$INSTALL_DIR/.tavik.XXXXXX")"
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
    if command -v shasum >/dev/null 2>&1; then
      got="$(shasum -a 256 "$tmp" | awk '{print $1}')"
    else
      got="$(sha256sum "$tmp" | awk '{print $1}')"
    fi
    [ "$got" = "$want" ] || fail "checksum mismatch for $url"
  elif [ -z "${TAVIK_DOWNLOAD_URL:-}" ]; then
    fail "no checksum published for $url"
  fi

  chmod 755 "$tmp"
  new_version="$(version_of "$tmp")"
  [ -n "$new_version" ] || fail "the downloaded binary does not run on this machine"
  old_version=""
  [ -x "$INSTALL_DIR/tavik" ] && old_version="$(version_of "$INSTALL_DIR/tavik")"
  if [ -z "${TAVIK_FORCE:-}" ] && newer "$old_version" "$new_version"; then
    say "Keeping tavik $old_version (newer than $new_version from $url)"
    rm -f "$tmp"
  else
    mv -f "$tmp" "$INSTALL_DIR/tavik"
  fi
  trap - EXIT INT TERM
  if [ "$os" = darwin ]; then
    xattr -d com.apple.quarantine "$INSTALL_DIR/tavik" 2>/dev/null || true
  fi

  if [ -z "${TAVIK_NO_MODIFY_PATH:-}" ]; then
    case ":$PATH:" in
      *":$INSTALL_DIR:"*) ;;
      *)
        for rc in "$HOME/.zshrc" "$HOME/.bashrc" "$HOME/.profile"; do
          if [ -f "$rc" ] && ! grep -qF "$INSTALL_DIR" "$rc"; then
            # $PATH is left for the shell that reads the file.
            # shellcheck disable=SC2016
            printf '\n# tavik\nexport PATH="%s:$PATH"\n' "$INSTALL_DIR" >>"$rc"
          fi
        done
        ;;
    esac
  fi

  "$INSTALL_DIR/tavik" agents || true

  STATUS="$("$INSTALL_DIR/tavik" status --json 2>/dev/null || true)"
  running="$(status_field running)"
  version="$(status_field version)"
  daemon_version="$(status_field daemon_version)"
  busy="$(status_field busy)"
  case "$busy" in "" | null) busy=0 ;; esac
  restarted=""
  if [ "$running" = "true" ] && [ "$version" != "$daemon_version" ]; then
    if [ "$busy" -gt 0 ] 2>/dev/null; then
      say "The running tavik $daemon_version has $busy turn(s) in progress; it moves to $version on its next restart"
      echo "  tavik service install   # restart now (ends running turns)"
    else
      "$INSTALL_DIR/tavik" stop >/dev/null 2>&1 || true
      start_daemon
      restarted=1
    fi
  fi

  if [ -z "$HUB_URL" ]; then
    say "tavik installed: $INSTALL_DIR/tavik"
    echo "  tavik run claude \"hello\"                     # the daemon starts on first use"
    echo "  tavik connect <hub url> --code <pairing code>  # link this machine to a web app"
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
    printf '%s\n' "$CONNECT_SECRET" | "$INSTALL_DIR/tavik" connect "$HUB_URL" $CONNECT_ARGS "$@" || exit $?
  else
    "$INSTALL_DIR/tavik" connect "$HUB_URL" $CONNECT_ARGS "$@" || exit $?
  fi

  say "Done. This machine is now available at $HUB_URL"
  echo "  tavik status        # daemon + hub link"
  echo "  tavik run claude \"hello\""

  if [ -z "${TAVIK_NO_OPEN:-}" ]; then
    if command -v open >/dev/null 2>&1; then
      open "$HUB_URL/" >/dev/null 2>&1 || true
    elif command -v xdg-open >/dev/null 2>&1 && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
      xdg-open "$HUB_URL/" >/dev/null 2>&1 || true
    fi
  fi
}

main "$@"
