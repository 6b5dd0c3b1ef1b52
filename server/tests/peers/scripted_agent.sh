#!/bin/sh
# A stand-in agent: each argument is one step, run in order.
#   out LINE       print LINE on standard output
#   err LINE       print LINE on standard error
#   echo-input     read one line of standard input and print it
#   read-input     read one line of standard input and keep it
#   print-input    print the line read-input kept
#   save FILE      read one line of standard input and append it to FILE
#   wait-eof       read standard input until it closes
#   wait FILE      wait until FILE exists
#   touch FILE     create FILE
#   append FILE TEXT  append the line TEXT to FILE
#   env FILE       write the environment into FILE
#   ignore-term    ignore SIGTERM from here on
#   ignore-pipe    ignore SIGPIPE from here on (a write to a closed pipe fails and is passed over)
#   grandchild     leave a sleeping grandchild that holds standard output
#   hang           never end by itself
#   exit N         exit with code N
for step in "$@"; do
  case "$step" in
    "out "*) printf '%s\n' "${step#out }" ;;
    "err "*) printf '%s\n' "${step#err }" >&2 ;;
    echo-input) IFS= read -r line && printf '%s\n' "$line" ;;
    read-input) IFS= read -r kept ;;
    print-input) printf '%s\n' "$kept" ;;
    "save "*) IFS= read -r line && printf '%s\n' "$line" >> "${step#save }" ;;
    wait-eof) while IFS= read -r line; do :; done ;;
    "wait "*) while [ ! -e "${step#wait }" ]; do sleep 0.02; done ;;
    "touch "*) : > "${step#touch }" ;;
    "append "*) rest=${step#append }; printf '%s\n' "${rest#* }" >> "${rest%% *}" ;;
    "env "*) env > "${step#env }" ;;
    ignore-term) trap '' TERM ;;
    ignore-pipe) trap '' PIPE ;;
    grandchild) sleep 600 & ;;
    hang) while :; do sleep 1; done ;;
    "exit "*) exit "${step#exit }" ;;
    *) printf 'unknown step: %s\n' "$step" >&2; exit 99 ;;
  esac
done
