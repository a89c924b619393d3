# bash completion for mdindex: the command words. The keyword of `search` is a regular
# expression, so nothing is offered for it, and no file names either (the command line takes none).
_mdindex()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ]; then
        mapfile -t COMPREPLY < <(compgen -W 'update search' -- "$cur")
    fi
}
complete -F _mdindex mdindex
