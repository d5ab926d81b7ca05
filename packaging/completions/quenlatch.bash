# bash completion for quenlatch
_quenlatch() {
  local cur prev words cword
  _init_completion || return

  local commands="scan proxy api report audit version feed doctor store"
  if ((cword == 1)); then
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    return
  fi

  local cmd=${words[1]} sub=""
  ((cword >= 3)) && sub=${words[2]}
  case $cmd in
    proxy | api | feed | store)
      if ((cword == 2)); then
        case $cmd in
          proxy) COMPREPLY=($(compgen -W "start run wrap setup tear" -- "$cur")) ;;
          api) COMPREPLY=($(compgen -W "start" -- "$cur")) ;;
          feed) COMPREPLY=($(compgen -W "update status" -- "$cur")) ;;
          store) COMPREPLY=($(compgen -W "push status" -- "$cur")) ;;
        esac
        return
      fi
      ;;
  esac

  case $prev in
    -format) COMPREPLY=($(compgen -W "text json sarif" -- "$cur")); return ;;
    -color) COMPREPLY=($(compgen -W "auto always never" -- "$cur")); return ;;
    -fail-on) COMPREPLY=($(compgen -W "WARNING BLOCKED" -- "$cur")); return ;;
    -profile) COMPREPLY=($(compgen -W "standard precise" -- "$cur")); return ;;
    -output | -token-file | -file) _filedir; return ;;
    -reports-dir) _filedir -d; return ;;
    -port | -workers | -threshold | -listen | -store | -upstream | -url | -proxy) return ;;
  esac

  local flags=""
  case $cmd in
    scan | audit) flags="-workers -output -format -fail-on -profile -color" ;;
    proxy) flags="-port -upstream -threshold -workers -profile -store -listen" ;;
    api) flags="-port -reports-dir -workers -store -profile -listen -token-file" ;;
    report | store) flags="-store" ;;
    feed) flags="-url -file" ;;
    doctor) flags="-proxy -upstream" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
  elif [[ $cmd == scan || $cmd == audit ]]; then
    _filedir
  fi
}
complete -F _quenlatch quenlatch
