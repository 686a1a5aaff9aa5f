#!/bin/sh
# Fails when a folder of the application library includes a folder it must
# not see: the roles stay apart, and the lower folders never reach up.
# Usage: check_layers.sh SRC_APP_DIR
set -u
app=${1:?usage: check_layers.sh SRC_APP_DIR}
status=0

# folder (relative to src/app, files directly in it and below unless a
# deeper rule matches first) and the include prefixes it must not use
rules='
ui/widgets    desktop/ phone/ ui/desktop/ ui/phone/
ui/desktop    phone/ ui/phone/
ui/phone      desktop/ ui/desktop/
ui            desktop/ phone/ ui/desktop/ ui/phone/
desktop       phone/ ui/
gesture       platform/ security/ desktop/ phone/ ui/
phone         desktop/ ui/
security      protocol/ models/ gesture/ desktop/ phone/ ui/
platform      models/ security/ gesture/ desktop/ phone/ ui/
models        security/ gesture/ desktop/ phone/ ui/
protocol      models/ platform/ security/ gesture/ desktop/ phone/ ui/
core          protocol/ models/ platform/ security/ gesture/ desktop/ phone/ ui/
'

checked=0
for file in $(cd "$app" && find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort); do
    forbidden=$(echo "$rules" | while read -r folder banned; do
        [ -n "$folder" ] || continue
        case "$file" in
            "$folder"/*)
                # the root ui files only: deeper ui folders have their own rules
                if [ "$folder" = ui ]; then
                    case "$file" in ui/*/*) continue ;; esac
                fi
                echo "$banned"
                break ;;
        esac
    done)
    [ -n "$forbidden" ] || { echo "no rule for $file"; status=1; continue; }
    checked=$((checked + 1))
    for prefix in $forbidden; do
        hits=$(grep -n "^#include \"$prefix" "$app/$file")
        if [ -n "$hits" ]; then
            echo "$file must not include $prefix:"
            echo "$hits" | sed 's/^/    /'
            status=1
        fi
    done
done
[ "$checked" -gt 0 ] || { echo "no sources found under $app"; exit 1; }
[ "$status" -eq 0 ] && echo "layers hold for $checked files"
exit $status
