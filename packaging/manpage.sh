#!/usr/bin/env bash
# Prints quenlatch(1) in roff, made from the program's own usage text: the
# command listing and each command's flags as `-h` lists them.
#   manpage.sh BINARY VERSION
set -euo pipefail
bin=$(realpath "$1")
version=$2

# Flag defaults can come from a configuration file: ask in an empty place.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
ask() { (cd "$scratch" && QUENLATCH_HOME="$scratch" timeout 10 "$bin" "$@" 2>&1 >/dev/null) || true; }

esc() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }

cat <<EOF2
.TH QUENLATCH 1 "" "quenlatch $version" "User Commands"
.SH NAME
quenlatch \\- decide whether an npm package is safe to install
.SH SYNOPSIS
.B quenlatch
.I command
.RI [ flags ]
.SH DESCRIPTION
quenlatch reads a package's source, applies its rules, scores what they find
and answers SAFE, WARNING or BLOCKED with a JSON report.
Its registry proxy scans every tarball npm downloads through it and refuses
risky ones.
.SH COMMANDS
EOF2
# "  scan <path>   scan a package directory": the command, then its summary
# after a run of spaces.
ask | sed -n 's/^  \([^ ].*[^ ]\)   *\([^ ].*\)$/\1\t\2/p' | while IFS=$'\t' read -r cmd summary; do
  printf '.TP\n.B %s\n%s\n' "$(esc <<<"$cmd")" "$(esc <<<"$summary")"
done

echo ".SH OPTIONS"
for cmd in "scan" "audit" "proxy start" "api start" "report" "feed update" "doctor" "store push"; do
  # shellcheck disable=SC2086  # the words of the command
  usage=$(ask $cmd -h)
  grep -q '^Usage of ' <<<"$usage" || continue
  printf '.SS %s\n' "$(esc <<<"$cmd")"
  # "  -port int" then "    <tab>description"
  sed -n -e 's/^  \(-[^ ]*\) \(.*\)$/F\t\1\t\2/p' -e 's/^    \t\(.*\)$/D\t\1/p' <<<"$usage" |
    while IFS=$'\t' read -r kind a b; do
      if [ "$kind" = F ]; then
        printf '.TP\n.BI "%s " %s\n' "$(esc <<<"$a")" "$b"
      else
        esc <<<"$a"
      fi
    done
done

cat <<'EOF2'
.SH ENVIRONMENT
.TP
.B QUENLATCH_HOME
the state directory: the verdict cache, reports, the known\-malicious list
.TP
.B QUENLATCH_NO_URING
set to 1, the scan reads files with plain system calls rather than io_uring
.SH EXIT STATUS
0 when the command did its work (whatever the verdict of a scan), 1 on an
error, 2 on a flag it does not know, 3 when a scan's verdict reaches
.BR \-fail\-on .
.SH SEE ALSO
.BR npm (1)
EOF2
