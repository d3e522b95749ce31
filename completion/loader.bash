# bash completion for loader(1)                             -*- shell-script -*-
# Installed as share/bash-completion/completions/loader; bash-completion loads
# it the first time "loader" is completed.
# shellcheck disable=SC2207  # COMPREPLY=($(compgen ...)), as bash-completion does

_loader()
{
    local cur prev words cword
    # VID:PID and HOST:PORT are one word each, whatever COMP_WORDBREAKS says.
    _init_completion -n : || return

    local commands="program erase write verify version start info list config doctor help"
    local options="--usb --serial --baud --udp --device --all --serial-number --wait --config
        --json --quiet -q --progress --timeout-scale --report --verbose -v -vv --trace
        --hid-sysfs-root --hid-dev-root --system-root --help -h --version"
    # The options that take a value of their own.
    local valued="--serial|--baud|--udp|--device|--serial-number|--wait|--config|--progress|--timeout-scale|--report|--record-size|--trace|--hid-sysfs-root|--hid-dev-root|--system-root"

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
        --device)
            COMPREPLY=($(compgen -W "$(compgen -G '/dev/hidraw*')" -- "$cur"))
            ((${#COMPREPLY[@]})) || _filedir
            return
            ;;
        --baud)
            COMPREPLY=($(compgen -W "9600 19200 38400 57600 115200" -- "$cur"))
            return
            ;;
        --progress)
            COMPREPLY=($(compgen -W "auto bar lines none" -- "$cur"))
            return
            ;;
        --udp | --timeout-scale | --wait | --serial-number | --record-size)
            return
            ;;
        --config | --trace | --report)
            _filedir
            return
            ;;
        --hid-sysfs-root | --hid-dev-root | --system-root)
            _filedir -d
            return
            ;;
    esac

    # The command given so far, and how many words followed it.
    local i cmd="" nargs=0
    for ((i = 1; i < cword; i++)); do
        # shellcheck disable=SC2053  # $valued is a pattern on purpose
        if [[ ${words[i]} == @($valued) ]]; then
            ((i++))
            continue
        fi
        case ${words[i]} in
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
        [[ $cmd == program || $cmd == write ]] && options+=" --skip-blank --record-size --resume"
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
        help)
            ((nargs == 0)) && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            ;;
        *)
            [[ $prev == --usb ]] && COMPREPLY=($(compgen -W "4D8:3C" -- "$cur"))
            __ltrim_colon_completions "$cur"
            ;;
    esac
} &&
    complete -F _loader loader

# ex: filetype=sh
