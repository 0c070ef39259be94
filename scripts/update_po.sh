#!/usr/bin/env bash
# update_po.sh [--check]: extracts every text marked with Tr, TrNoop or QTr from
# the sources into build/po/morvex.pot and merges it into each po/*.po (new
# texts arrive untranslated, vanished ones become obsolete). With --check
# nothing is written: the run fails when a catalogue lacks a translation of a
# text the sources use (CI runs this).
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build/po
pot=build/po/morvex.pot
# The program's sources: every C++ file outside the build, tests, benches
# and fuzz targets.
sources() {
  git ls-files '*.cpp' '*.h' 2>/dev/null ||
    find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||'
}
sources | grep -v '^tests/\|^bench/\|^fuzz/\|^build' |
  xgettext --from-code=UTF-8 --language=C++ --keyword=Tr --keyword=TrNoop --keyword=QTr \
    --package-name=morvex --force-po --no-wrap --sort-by-file -o "$pot" -f -
status=0
for po in po/*.po; do
  if [ "${1:-}" = "--check" ]; then
    # Every text of the sources must have a translation in the catalogue.
    if ! msgcmp "$po" "$pot" 2>build/po/msgcmp.log; then
      echo "update_po: $po lacks translations:" >&2
      cat build/po/msgcmp.log >&2
      status=1
    fi
  else
    msgmerge --quiet --update --backup=none --no-wrap "$po" "$pot"
  fi
done
exit $status
