# Bash completion for starwriter: its options, the words some of them take, and file and
# directory names for the others.

_starwriter() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --pace) COMPREPLY=($(compgen -W 'exact display' -- "$cur")); return ;;
        --scaling) COMPREPLY=($(compgen -W 'sharp nearest' -- "$cur")); return ;;
        --scale) COMPREPLY=($(compgen -W '1 2 3 4 5 6 7 8' -- "$cur")); return ;;
        --record-size) COMPREPLY=($(compgen -W '320x240 640x480 960x720 1440x1080' -- "$cur")); return ;;
        --dump-frames) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --wav | --trace | --record | --export-module)
            compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --keys) return ;;
    esac
    if [[ $cur == -* || -z $cur ]]; then
        COMPREPLY=($(compgen -W '--headless --keys --dump-frames --wav --trace --record
            --record-size --scale --fullscreen --scaling --pace --stats --export-module
            --force --help --version' -- "$cur"))
    fi
}
complete -F _starwriter starwriter
