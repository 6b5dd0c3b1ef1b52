#!/bin/sh
# A stand-in agent with a line form of its own, alive across turns. It reads one request a line:
#   {"op":"prompt","text":T}  answers two whole messages and keeps the turn open
#   {"op":"steer","text":T}   takes the message (between turns: begins the next turn with it) and
#                             answers it; the turn ends unless T begins with "wait"
#   {"op":"halt"}             stops the turn and stays
# and writes {"ev":"turn","id":N}, {"ev":"chunk","text":...}, {"ev":"took"}, {"ev":"done"} and
# {"ev":"halted"}. The texts it is given are plain words, read without a JSON parser.
turn=1
idle=
while IFS= read -r line; do
  text=$(printf '%s\n' "$line" | sed -n 's/.*"text":"\([^"]*\)".*/\1/p')
  case "$line" in
    *'"op":"prompt"'*)
      printf '{"ev":"turn","id":"t%s"}\n' "$turn"
      printf '{"ev":"chunk","text":"on it: %s"}\n{"ev":"chunk","text":"thinking"}\n' "$text" ;;
    *'"op":"steer"'*)
      if [ -n "$idle" ]; then turn=$((turn + 1)); idle=; printf '{"ev":"turn","id":"t%s"}\n' "$turn"; fi
      printf '{"ev":"took"}\n{"ev":"chunk","text":"also: %s"}\n' "$text"
      case "$text" in wait*) ;; *) printf '{"ev":"done"}\n'; idle=1 ;; esac ;;
    *'"op":"halt"'*) printf '{"ev":"halted"}\n'; idle=1 ;;
    *) printf 'unknown request: %s\n' "$line" >&2; exit 99 ;;
  esac
done
