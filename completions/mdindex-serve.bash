# bash completion for mdindex-serve: its options, folders after --root, the loopback address
# after --bind and host names after --allow-host. Self-contained (no bash-completion helpers), so it also works when sourced alone.
_mdindex_serve()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local previous=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $previous in
    --root)
        # Marks the words as names, so bash appends "/" to each folder.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
    --bind)
        mapfile -t COMPREPLY < <(compgen -W '127.0.0.1' -- "$cur")
        return
        ;;
    --allow-host)
        mapfile -t COMPREPLY < <(compgen -A hostname -- "$cur")
        return
        ;;
    --port | --help | --version)
        return
        ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W '--root --bind --port --allow-host --no-watch --log --help --version' -- "$cur")
}
complete -F _mdindex_serve mdindex-serve
