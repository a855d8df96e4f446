# bash completion for velmox-build
_velmox_build() {
    local cur prev words cword
    _init_completion -s || return
    local commands="build list extract verify keygen run help"
    if [[ $cword -eq 1 ]]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    local command=${words[1]}
    case $command in
    build)
        case $prev in
        -o | --output | --runtime | --tail | --boot | --sign)
            _filedir
            return
            ;;
        --tcl-library | --vfs-scripts)
            _filedir -d
            return
            ;;
        --arch)
            COMPREPLY=($(compgen -W "x86_64 i386" -- "$cur"))
            return
            ;;
        --level)
            COMPREPLY=($(compgen -W "0 1 2 3 4 5 6 7 8 9" -- "$cur"))
            return
            ;;
        --encodings)
            COMPREPLY=($(compgen -W "all" -- "$cur"))
            return
            ;;
        --file-level | --exclude | --threads | --outside-threshold)
            return
            ;;
        esac
        [[ $cur == *=* ]] && return
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "-o --output --force --arch --runtime --level --file-level --exclude
                --no-default-excludes --no-tcl-check --interactive --tk --tail --boot --encodings --tcl-library
                --vfs-scripts --threads --outside-threshold --sign --require-signature --help" -- "$cur"))
        else
            _filedir -d
        fi
        ;;
    list)
        [[ $cur == -* ]] && COMPREPLY=($(compgen -W "-l --long --help" -- "$cur")) || _filedir
        ;;
    extract)
        [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--help" -- "$cur")) || _filedir
        ;;
    verify)
        [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--no-start --key --help" -- "$cur")) || _filedir
        ;;
    keygen)
        [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--help" -- "$cur")) || _filedir
        ;;
    run)
        # After the installer, its own arguments.
        local i
        for ((i = 2; i < cword; i++)); do
            [[ ${words[i]} != -* ]] && return
        done
        [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--shell --help" -- "$cur")) || _filedir
        ;;
    help)
        [[ $cword -eq 2 ]] && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        ;;
    esac
} && complete -F _velmox_build velmox-build
