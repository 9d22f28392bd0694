#!/bin/sh
# Debian's python3 has onnx and numpy; the python3 first on PATH may not.
exec env PATH="$(getconf PATH)" python3 "$(dirname "$0")/yolox_models.py" "$1"
