#!/usr/bin/env bash
# The setup file swapped while the sample engine installs its payload (see
# swap_while_installing): the hold refuses the rename and the copy.
# shellcheck source=../swap.sh
source "$(dirname "$0")/../swap.sh"

swap_while_installing file
echo "PASS [$label]"
