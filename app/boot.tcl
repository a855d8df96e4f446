# The boot: evaluated by Tcl_Init before the library's own initialisation, in
# the main interpreter and again in every trusted child interpreter. It finds
# the archive appended to the kit file, loads it into the storage "exe" and
# evaluates its boot record. The locator procedures stay defined for payloads.

set ::velmoxMkCounter 0

# Finds the archive that ends at the end of fileName, or just before a tail
# section that starts with the marker within the last `window` bytes. Returns
# "-" (the file is closed) or {channel length}, the channel positioned at the
# archive's first byte and owned by the caller from then on.
proc velmoxMkFindBeginning {fileName {mode r} {tail 0} {window 32768}} {
    set f [open $fileName $mode]
    # Errors propagate unchanged, but without leaving the file open.
    if {[catch {
        fconfigure $f -translation binary
        seek $f 0 end
        set size [tell $f]
        if {$window > $size} {
            set window $size
        }
        seek $f -$window end
        set data [read $f]
        set end [tell $f]
        # The marker is put together here so that its text never stands in
        # the runtime's own bytes, which the window sees for small archives.
        # `string first` would convert the whole window to characters, which
        # costs more than all the rest; `string match` and `binary scan`
        # work on the bytes as they are (the marker holds no glob
        # characters).
        set pattern [binary format a*a*a* * [join {kestova lzma 4.0} -] *]
        if {[string match $pattern $data]} {
            # The shortest prefix that holds the marker ends with it.
            set lo 16
            set hi [string length $data]
            while {$lo < $hi} {
                set mid [expr {($lo + $hi) / 2}]
                binary scan $data a$mid prefix
                if {[string match $pattern $prefix]} {
                    set hi $mid
                } else {
                    set lo [expr {$mid + 1}]
                }
            }
            set tail [expr {$window - $lo + 16}]
        }
        seek $f [expr {-$tail - 16}] end
        binary scan [read $f 16] IIII w0 w1 w2 w3
    } msg opts]} {
        catch {close $f}
        return -options $opts $msg
    }
    if {[info exists w3] == 0 || ($w0 & 0xFFFFFFFF) != 0x80000000
            || (($w2 >> 24) & 0xFF) != 0x80} {
        close $f
        return -
    }
    set start [expr {$end - 16 - $w1 - $tail}]
    if {[catch {
        seek $f $start
        set magic [read $f 2]
    } msg opts]} {
        catch {close $f}
        return -options $opts $msg
    }
    if {$magic ne "JL" && $magic ne "LJ"} {
        close $f
        return -
    }
    seek $f $start
    return [list $f [expr {$end - $tail - $start}]]
}

# Handler of the bounded read-only channel made with
# `chan create read velmoxMkHelperChan`: delivers the bytes of
# ::velmoxMkHelperChanHandle until ::velmoxMkHelperChanLeft reaches 0.
proc velmoxMkHelperChan {cmd {a0 {}} {a1 {}} args} {
    switch -exact -- $cmd {
        initialize {
            return {initialize finalize watch read}
        }
        finalize {
            close $::velmoxMkHelperChanHandle
            return
        }
        watch {
            return
        }
        read {
            set n $a1
            if {$n > $::velmoxMkHelperChanLeft} {
                set n $::velmoxMkHelperChanLeft
            }
            # A damaged trailer can announce a negative length: that is
            # plain end of data, not a read error.
            if {$n <= 0} {
                return
            }
            set data [read $::velmoxMkHelperChanHandle $n]
            set ::velmoxMkHelperChanLeft \
                [expr {$::velmoxMkHelperChanLeft - [string length $data]}]
            return $data
        }
        default {
            error Unsupported
        }
    }
}

# Opens the storage `tag` (made up when empty) and loads into it the archive
# found in path, if any. Returns the tag; the storage stays open, also when
# the load fails.
proc velmoxMkOpen {path {tag {}}} {
    if {$tag eq ""} {
        incr ::velmoxMkCounter
        set tag velmoxmk$::velmoxMkCounter
    }
    mk::file open $tag
    set found [velmoxMkFindBeginning $path]
    set ::velmoxMkHelperChanHandle [lindex $found 0]
    set ::velmoxMkHelperChanLeft [lindex $found 1]
    if {$::velmoxMkHelperChanHandle ne "-"} {
        set chan [chan create read velmoxMkHelperChan]
        # Each piece costs a call of the handler script, and each of the
        # three buffers it passes through costs fresh memory, which is
        # dear at start-up: small archives load fastest in 16 KiB pieces,
        # large ones in 64 KiB pieces.
        set piece [expr {$::velmoxMkHelperChanLeft > (1 << 20) ? 65536 : 16384}]
        fconfigure $::velmoxMkHelperChanHandle -buffersize $piece
        fconfigure $chan -buffersize $piece
        if {[catch {mk::file load $tag $chan} msg]} {
            set info $::errorInfo
            set code $::errorCode
            catch {close $chan}
            catch {close $::velmoxMkHelperChanHandle}
            return -code error -errorinfo $info -errorcode $code $msg
        }
        close $chan
    }
    unset ::velmoxMkHelperChanHandle ::velmoxMkHelperChanLeft
    return $tag
}

# Brings the payload to life; any failure ends the process with the one
# message (and the trace when INITDEBUG exists) and status 1.
proc velmoxPreInit {} {
    set code [catch {
        rename velmoxPreInit {}
        load {} velmoxpath
        catch {load {} zlib}
        load {} Mk4tcl
        if {[file type $::tcl::kitpath] ne "directory"} {
            # velmoxMkOpen's work, with the archive's bytes taken in C
            # rather than through the scripted channel.
            mk::file open exe
            ::velmox::loadarchive exe $::tcl::kitpath
            set rows [mk::select exe.dirs!0.files name boot.tcl]
            if {[llength $rows] == 1} {
                array set row [mk::get exe.dirs!0.files![lindex $rows 0]]
                if {![info exists row(contents)]} {
                    error "no boot file"
                }
                set content $row(contents)
                if {$row(size) != [string length $content]} {
                    set content [zlib decompress $content]
                }
                if {$content eq ""} {
                    error "empty boot file"
                }
                uplevel #0 $content
            } elseif {[lindex $::argv 0] eq "-init-"} {
                uplevel #0 [list source [lindex $::argv 1]]
                exit
            } else {
                error "invalid boot record count"
            }
        } else {
            source [file join $::tcl::kitpath boot.tcl]
        }
    }]
    if {$code != 0} {
        set msg "Installer payload initialization failed.\
                This is likely due to an incomplete or corrupt downloaded file."
        if {[info exists ::env(INITDEBUG)]} {
            append msg \n $::errorInfo
        }
        # Whatever became of standard error, the status must say failure.
        catch {puts stderr $msg}
        exit 1
    }
}

velmoxPreInit
