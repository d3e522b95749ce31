# bash completion for loader(1)                             -*- shell-script -*-
# Installed as share/bash-completion/completions/loader; bash-completion loads
# it the first time "loader" is completed.
# shellcheck disable=SC2207  # COMPREPLY=($(compgen ...)), as bash-completion does

_loader()
{
    local cur prev words cword
    # VID:PID and HOST:PORT are one word each, whatever COMP_WORDBREAKS says.
    _init_completion -n : || return

    local commands="program erase write verify version start info list"
    local options="--usb --serial --baud --udp --device --all --json --quiet -q --timeout-scale
        --report --hid-sysfs-root --hid-dev-root --help -h --version"

    # The argument of an option.
    case $prev in
        --serial)
            if [[ $cur == /* || -z $cur ]]; then
                local devs
                devs=$(compgen -G '/dev/ttyUSB*'; compgen -G '/dev/ttyACM*'
                       compgen -G '/dev/ttyS*'; compgen -G '/dev/serial/by-id/*')
                COMPREPLY=($(compgen -W "$devs" -- "$cur"))
            fi
            ((${#COMPREPLY[@]})) || _filedir
            return
            ;;
        --baud)
            COMPREPLY=($(compgen -W "9600 19200 38400 57600 115200" -- "$cur"))
            return
            ;;
        --udp | --timeout-scale | --record-size)
            return
            ;;
        --device)
            COMPREPLY=($(compgen -W "$(compgen -G '/dev/hidraw*')" -- "$cur"))
            ((${#COMPREPLY[@]})) || _filedir
            return
            ;;
        --report)
            _filedir
            return
            ;;
        --hid-sysfs-root | --hid-dev-root)
            _filedir -d
            return
            ;;
    esac

    # The command given so far, and how many words followed it.
    local i cmd="" nargs=0
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --serial | --baud | --udp | --timeout-scale | --hid-sysfs-root | --hid-dev-root | --device | --report | \
                --record-size)
                ((i++))
                ;;
            -*) ;;
            *)
                # The optional VID:PID of --usb is no argument of the command.
                [[ ${words[i-1]} == --usb && ${words[i]} == *:* ]] && continue
                if [[ -z $cmd ]]; then
                    [[ " $commands " == *" ${words[i]} "* ]] && cmd=${words[i]}
                else
                    ((nargs++))
                fi
                ;;
        esac
    done

    if [[ $cur == -* ]]; then
        [[ $cmd == program ]] && options+=" --start --if-changed --watch"
        [[ $cmd == program || $cmd == write ]] && options+=" --skip-blank --record-size"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    case $cmd in
        "")
            local words_here=$commands
            [[ $prev == --usb ]] && words_here+=" 4D8:3C"
            COMPREPLY=($(compgen -W "$words_here" -- "$cur"))
            __ltrim_colon_completions "$cur"
            ;;
        program | write | verify | info)
            if ((nargs == 0)); then
                [[ $prev == --usb ]] && COMPREPLY=($(compgen -W "4D8:3C" -- "$cur"))
                __ltrim_colon_completions "$cur"
                ((${#COMPREPLY[@]})) || _filedir '@(hex|HEX)'
            fi
            ;;
        *)
            [[ $prev == --usb ]] && COMPREPLY=($(compgen -W "4D8:3C" -- "$cur"))
            __ltrim_colon_completions "$cur"
            ;;
    esac
} &&
    complete -F _loader loader

# ex: filetype=sh
