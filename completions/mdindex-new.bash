# bash completion for mdindex-new: its options, folders for DIR and the front end's languages
# after --lang. Self-contained (no bash-completion helpers), so it also works when sourced alone.
_mdindex_new()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local previous=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $previous in
    --lang)
        mapfile -t COMPREPLY < <(compgen -W 'en zh-CN' -- "$cur")
        return
        ;;
    --title | --url | --help | --version)
        return
        ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--title --url --lang --help --version' -- "$cur")
        return
    fi
    # Marks the words as names, so bash appends "/" to each folder.
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
}
complete -F _mdindex_new mdindex-new
