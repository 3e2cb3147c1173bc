#!/usr/bin/env bash
# The setup's folder swapped while the sample engine installs its payload
# (see swap_while_installing): the payload installed is still the held file's.
# shellcheck source=../swap.sh
source "$(dirname "$0")/../swap.sh"

swap_while_installing folder
echo "PASS [$label]"
