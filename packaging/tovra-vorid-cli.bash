# bash completion for tovra-vorid-cli                      -*- shell-script -*-
#
# Self-contained (needs no bash-completion helpers). The words are taken from
# the line itself rather than COMP_WORDS, which bash splits at ":" and "=":
# preset keys such as 4:5 and --name=VALUE are single words here.

_tovra_vorid_cli_options() {
  case $1 in
    new) echo "--master --out --product --logo --icons --background --direction --mode --output --help" ;;
    direction) echo "--project --vertex --help" ;;
    detect-copy) echo "--project --languages --vertex --help" ;;
    approve) echo "--project --copy --out --languages --help" ;;
    batch)
      echo "--project --output --formats --languages --quality --corrections --retry-direction --parallel --progress" \
        "--text-check --dry-run --max-cost --placements --vertex --tier --poll-interval --help"
      ;;
    resume) echo "--parallel --text-check --progress --dry-run --max-cost --vertex --tier --poll-interval --help" ;;
    sheet) echo "--out --safe-zones --help" ;;
    proof) echo "--out --long-edge --help" ;;
    decisions) echo "--json --revise --output --quality --vertex --help" ;;
    export) echo "--out --format --size --all-variants --long-edge --placements --max-kb --quality --help" ;;
    revise) echo "--project --record --instruction --output --quality --text-check --progress --vertex --help" ;;
    version) echo "--help" ;;
  esac
}

# Completes the last item of a comma-separated list from the given words.
_tovra_vorid_cli_list() {
  local value=$1 head="" item
  shift
  [[ $value == *,* ]] && head=${value%,*},
  for item in "$@"; do
    [[ $item == "${value##*,}"* && ",${head}" != *",$item,"* ]] && COMPREPLY+=("$head$item")
  done
}

# Folders, and files whose names end in one of the given endings (any
# file without endings); endings match in either case.
_tovra_vorid_cli_files() {
  local value=$1 path ending lower
  shift
  compopt -o filenames 2>/dev/null
  while IFS= read -r path; do
    if [[ -d $path || $# -eq 0 ]]; then
      COMPREPLY+=("$path")
      continue
    fi
    lower=$(tr '[:upper:]' '[:lower:]' <<<"$path")
    for ending in "$@"; do
      if [[ $lower == *"$ending" ]]; then
        COMPREPLY+=("$path")
        break
      fi
    done
  done < <(compgen -f -- "$value")
}

_tovra_vorid_cli() {
  local line=${COMP_LINE:0:COMP_POINT}
  local -a words
  read -r -a words <<<"$line"
  [[ $line == *[[:space:]] ]] && words+=("")
  local cur=${words[${#words[@]} - 1]}
  local prev=""
  ((${#words[@]} > 1)) && prev=${words[${#words[@]} - 2]}
  COMPREPLY=()

  if ((${#words[@]} <= 2)); then
    local command
    for command in new direction detect-copy approve batch resume sheet export revise proof decisions version --help --version; do
      [[ $command == "$cur"* ]] && COMPREPLY+=("$command")
    done
    return 0
  fi
  local command=${words[1]}

  # The option whose value is being written: "--name VALUE" or "--name=VALUE".
  local option="" value=$cur prefix=""
  if [[ $cur == --*=* ]]; then
    option=${cur%%=*}
    value=${cur#*=}
    prefix=$option=
  elif [[ $prev == --* && $prev != --help && $prev != --dry-run && $prev != --all-variants && $prev != --text-check &&
          $prev != --vertex && $prev != --safe-zones && ($prev != --placements || $command != export) &&
          $prev != --json && $prev != --revise ]]; then
    option=$prev
  fi

  case $option in
    "")
      if [[ $cur == -* || ($command != sheet && $command != export && $command != resume && $command != proof &&
            $command != decisions) ]]; then
        # Each option is given once: offer those not on the line yet.
        local candidate given=" ${words[*]:2:${#words[@]}-3} "
        for candidate in $(_tovra_vorid_cli_options "$command"); do
          [[ $candidate == "$cur"* && $given != *" $candidate "* && $given != *" $candidate="* ]] &&
            COMPREPLY+=("$candidate")
        done
      else
        compopt -o filenames 2>/dev/null
        local folder
        while IFS= read -r folder; do COMPREPLY+=("$folder"); done < <(compgen -d -- "$cur")
      fi
      ;;
    --project) _tovra_vorid_cli_files "$value" .tovraadapt.json ;;
    --master | --product | --logo | --icons | --background)
      _tovra_vorid_cli_files "$value" .png .jpg .jpeg .webp .tif .tiff
      ;;
    --copy | --record) _tovra_vorid_cli_files "$value" .json ;;
    --out)
      if [[ $command == proof ]]; then
        _tovra_vorid_cli_files "$value" .html .htm
      elif [[ $command == export ]]; then
        compopt -o filenames 2>/dev/null
        local folder
        while IFS= read -r folder; do COMPREPLY+=("$folder"); done < <(compgen -d -- "$value")
      else
        _tovra_vorid_cli_files "$value"
      fi
      ;;
    --output)
      compopt -o filenames 2>/dev/null
      local folder
      while IFS= read -r folder; do COMPREPLY+=("$folder"); done < <(compgen -d -- "$value")
      ;;
    --mode) _tovra_vorid_cli_list "$value" size_first reference_led ;;
    --quality) [[ $command != export ]] && _tovra_vorid_cli_list "$value" 1K 2K 4K ;;
    --format) _tovra_vorid_cli_list "$value" jpeg png webp ;;
    --size) _tovra_vorid_cli_list "$value" 300x250 336x280 300x600 728x90 1200x628 1080x1080 1080x1350 1080x1920 ;;
    --corrections) _tovra_vorid_cli_list "$value" 0 1 2 ;;
    --parallel) _tovra_vorid_cli_list "$value" 1 2 3 4 ;;
    --long-edge) _tovra_vorid_cli_list "$value" 1200 1600 2048 ;;
    --progress) _tovra_vorid_cli_list "$value" text json ;;
    --tier) _tovra_vorid_cli_list "$value" now batch ;;
    --languages) _tovra_vorid_cli_list "$value" en ms zh-CN zh-TW id th vi fil ta ja ko hi ar es fr de pt-BR it ;;
    --formats) _tovra_vorid_cli_list "$value" 1:1 4:5 9:16 16:9 3:4 4:3 5:4 2:3 3:2 21:9 custom: ;;
    --placements)
      _tovra_vorid_cli_list "$value" meta-stories meta-reels tiktok youtube-shorts snapchat meta-feed-square \
        meta-feed-portrait pinterest linkedin x
      ;;
  esac

  # Bash replaces only the text after the last of its word-break characters;
  # hand it each candidate without what comes before that point.
  local whole=$prefix$value bash_word=$cur i
  for ((i = ${#cur} - 1; i >= 0; i--)); do
    if [[ $COMP_WORDBREAKS == *"${cur:i:1}"* ]]; then
      bash_word=${cur:i+1}
      break
    fi
  done
  local drop=$((${#whole} - ${#bash_word}))
  for i in "${!COMPREPLY[@]}"; do
    COMPREPLY[i]=${prefix}${COMPREPLY[i]}
    COMPREPLY[i]=${COMPREPLY[i]:drop}
  done
  [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *[:,=] ]] && compopt -o nospace 2>/dev/null
  return 0
}

complete -F _tovra_vorid_cli tovra-vorid-cli
