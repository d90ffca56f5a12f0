#!/bin/bash
# The target platform: mips64el cross build, unit tests under qemu-user.
exec bash "$(dirname "$0")/../cross-build.sh"
