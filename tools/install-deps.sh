#!/usr/bin/env bash
# Installs the Debian 12 packages that a command needs, and no more:
#   tools/install-deps.sh demo   building the launcher and running it against local peers (tools/demo.sh)
#   tools/install-deps.sh test   every build and test stage (tools/test.sh)
# Several names may be given. Packages come with their recommends (Xvfb's fonts, Qt's platform
# extras), as on the machines the tests were run on. apt-get runs only when something is missing,
# through sudo when not run as root.
set -euo pipefail

build=(build-essential cmake ninja-build pkg-config libssl-dev zlib1g-dev libminizip-dev libarchive-dev
       qt6-base-dev libxcb1-dev)
# What the launcher needs at run time: the skin's Korean face, Qt's Korean texts for the standard
# buttons, and the installer's signature check.
launcher=(fonts-unfonts-core fontconfig qt6-translations-l10n osslsigncode)
# The demo's peers: the content server, a display of its own, and a hand on the buttons.
demo=(nginx-light xvfb xauth xdotool)
test=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev liblzma-dev openssl curl
      xdg-user-dirs nginx-light xvfb xauth openbox libxcb-xtest0-dev)

if (($# == 0)); then
  echo "usage: $0 demo|test..." >&2
  exit 2
fi
wanted=()
for need in "$@"; do
  case $need in
    demo) wanted+=("${build[@]}" "${launcher[@]}" "${demo[@]}") ;;
    test) wanted+=("${build[@]}" "${launcher[@]}" "${test[@]}") ;;
    *) echo "$0: no package set named '$need' (demo, test)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0
echo "installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
# Through env: sudo drops the caller's environment, and a question from a package would stall.
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
