# bash completion for mdindex-publish: its options, and folders after --root and --out.
# Self-contained (no bash-completion helpers), so it also works when sourced alone.
_mdindex_publish()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local previous=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $previous in
    --root | --out)
        # Marks the words as names, so bash appends "/" to each folder.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
    --help | --version)
        return
        ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W '--root --out --no-update --quiet --help --version' -- "$cur")
}
complete -F _mdindex_publish mdindex-publish
